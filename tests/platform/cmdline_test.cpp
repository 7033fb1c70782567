#include "platform/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::platform {
namespace {

// How the Microsoft C runtime splits a command line into argv, written from
// its documented rules: argv[0] runs to the next quote when it starts with
// one, else to the first space or tab. After it, spaces and tabs outside
// quotes separate arguments; 2n backslashes before a quote give n
// backslashes and the quote opens or closes quoting; 2n+1 give n and a
// literal quote; backslashes not before a quote are literal.
std::vector<std::string> crtSplit(const std::string& line) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  std::string first;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') first += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') first += line[i++];
  }
  argv.push_back(first);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    argv.push_back(arg);
  }
  return argv;
}

TEST(QuoteWindowsArg, Table) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"two\nlines", "\"two\nlines\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(")", R"("\"")"},
      {R"(C:\dir\)", R"(C:\dir\)"},  // no quoting: backslashes stay literal
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(C:\my dir\\)", R"("C:\my dir\\\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(a\b c)", R"("a\b c")"},
      {"汉字", "汉字"},
      {"汉 字", "\"汉 字\""},
      {"%PATH%;&|<>^", "%PATH%;&|<>^"},  // no shell reads it: nothing to escape
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteWindowsArg(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(crtSplit("p " + c.quoted), (std::vector<std::string>{"p", c.arg})) << c.arg;
  }
}

TEST(WindowsCommandLine, ProgramNameInPlainQuotes) {
  EXPECT_EQ(windowsCommandLine(R"(C:\Program Files\x\claude.exe)", {"-p", "a b"}),
            R"("C:\Program Files\x\claude.exe" -p "a b")");
  EXPECT_EQ(windowsCommandLine(R"(C:\dir\)", {}), R"("C:\dir\")");
  EXPECT_EQ(crtSplit(windowsCommandLine(R"(C:\dir\)", {""})),
            (std::vector<std::string>{R"(C:\dir\)", ""}));
}

// Every argument of up to five characters from the characters that matter
// to the splitting, alone and between neighbours, comes back exactly.
TEST(WindowsCommandLine, RoundTripsThroughTheRuntimeSplitting) {
  const std::string alphabet = "a \\\"\t";
  std::vector<std::string> all{""};
  for (std::size_t start = 0, len = 1; len <= 5; ++len) {
    const std::size_t end = all.size();
    for (std::size_t k = start; k < end; ++k) {
      for (char c : alphabet) all.push_back(all[k] + c);
    }
    start = end;
  }
  ASSERT_EQ(all.size(), 3906u);
  for (std::size_t k = 0; k < all.size(); ++k) {
    const std::vector<std::string> args{all[k], all[(k * 7919) % all.size()], "x", all[k]};
    ASSERT_EQ(crtSplit(windowsCommandLine(R"(C:\a b\p.exe)", args)),
              (std::vector<std::string>{R"(C:\a b\p.exe)", args[0], args[1], args[2], args[3]}))
        << "argument #" << k;
  }
}

}  // namespace
}  // namespace korvel::platform
