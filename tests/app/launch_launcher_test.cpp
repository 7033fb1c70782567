// The Windows Terminal launcher: its argument lists, tab colours, the
// encoded PowerShell command, the random range, and the log line of a
// launch that cannot start.
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/launcher.h"
#include "launch_fixture.h"
#include "support/claude_standin.h"
#include "support/temp_home.h"

namespace korvel::app::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(LaunchInWt, ArgumentListWithoutTitleHasTenArguments) {
  StartRecorder rec;
  // An empty title leaves out --title as well as its value.
  launchInWtWithTitle("C:\\work\\app", "", "Write-Host hi");
  auto reqs = rec.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].program, "wt.exe");
  const auto& a = reqs[0].args;
  ASSERT_EQ(a.size(), 10u);
  // The colour is random, so a[5] is compared with itself here to fix its position; the pattern
  // below checks its form.
  EXPECT_THAT(a, ElementsAre("-w", "0", "-d", "C:\\work\\app", "--tabColor", a[5], "pwsh",
                             "-NoExit", "-EncodedCommand", encodePSCommand("Write-Host hi")));
  EXPECT_TRUE(std::regex_match(a[5], std::regex("#[0-9A-F]{6}"))) << a[5];
}

TEST(LaunchInWt, ArgumentListWithTitlePutsItBetweenColourAndPwsh) {
  StartRecorder rec;
  launchInWtWithTitle("D:\\src\\tool", "tool - new", "claude");
  auto reqs = rec.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].program, "wt.exe");
  const auto& a = reqs[0].args;
  ASSERT_EQ(a.size(), 12u);
  // The title pair sits before pwsh because everything from pwsh on is the command line that the
  // new tab runs.
  EXPECT_THAT(
      a, ElementsAre("-w", "0", "-d", "D:\\src\\tool", "--tabColor", a[5], "--title", "tool - new",
                     "pwsh", "-NoExit", "-EncodedCommand", encodePSCommand("claude")));
}

// How Windows Terminal reads its arguments: a ';' not written "\\;" ends a
// sub-command, wherever it stands in an argument.
int wtSubcommands(const std::vector<std::string>& args) {
  // Counting starts at one, since a list without separators is still one command. "a;b" gives 2
  // and "a\;b" gives 1; a ';' at index 0 has no character before it and so always separates.
  int n = 1;
  for (const auto& a : args) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] == ';' && (i == 0 || a[i - 1] != '\\')) ++n;
    }
  }
  return n;
}

TEST(LaunchInWt, SemicolonsInDirectoryAndTitleCannotAddSubcommands) {
  struct Case {
    std::string in, want;
  };
  // Each semicolon gets its own backslash, and existing backslashes stay as they are: "x;;y;"
  // becomes "x\;\;y\;".
  const Case cases[] = {
      {"C:\\work\\app", "C:\\work\\app"},
      {"C:\\a;b", "C:\\a\\;b"},
      {";", "\\;"},
      {"x;;y;", "x\\;\\;y\\;"},
      {"t ; new-tab -d C:\\ cmd /c calc", "t \\; new-tab -d C:\\ cmd /c calc"},
      {"工作;区", "工作\\;区"},
  };
  for (const auto& c : cases) EXPECT_EQ(wtLiteral(c.in), c.want) << c.in;

  StartRecorder rec;
  const std::string dir = "C:\\proj;new-tab";
  const std::string title = "evil ; split-pane -- calc.exe";
  launchInWtWithTitle(dir, title, "claude");
  auto reqs = rec.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& a = reqs[0].args;
  ASSERT_EQ(a.size(), 12u);
  EXPECT_EQ(a[3], "C:\\proj\\;new-tab");
  EXPECT_EQ(a[7], "evil \\; split-pane -- calc.exe");
  // The escaped directory and title add nothing to the count, and the encoded script cannot
  // either, because the Base64 alphabet has no semicolon.
  EXPECT_EQ(wtSubcommands(a), 1);
  // The unescaped list would have been three sub-commands.
  EXPECT_EQ(wtSubcommands({dir, title}), 3);
}

TEST(LaunchInWt, TabColoursAreUpperCaseHexWithEveryComponentFrom50ToFE) {
  StartRecorder rec;
  constexpr int kDraws = 3000;
  // Every launch draws a new colour, and each colour supplies three components for the statistics
  // below.
  for (int i = 0; i < kDraws; ++i) launchInWtWithTitle("C:\\", "", "");
  auto reqs = rec.requests();
  ASSERT_EQ(reqs.size(), static_cast<std::size_t>(kDraws));
  const std::regex form("#[0-9A-F]{6}");
  std::set<int> seen;
  for (const auto& r : reqs) {
    const std::string& c = r.args[5];
    // Asserted before parsing, because std::stoi would throw on text that is not hexadecimal.
    ASSERT_TRUE(std::regex_match(c, form)) << c;
    for (int k = 0; k < 3; ++k) {
      // Skips the '#' and takes two digits per component, at offsets 1, 3 and 5.
      const int v = std::stoi(c.substr(1 + 2 * k, 2), nullptr, 16);
      ASSERT_GE(v, 0x50) << c;
      ASSERT_LE(v, 0xFE) << c;
      seen.insert(v);
    }
  }
  // 9000 draws over 175 values: every value, both ends included, shows up.
  EXPECT_EQ(seen.size(), 175u);
  EXPECT_EQ(*seen.begin(), 0x50);
  EXPECT_EQ(*seen.rbegin(), 0xFE);
}

TEST(RandRange, StaysInHalfOpenRangeAndReachesEveryValue) {
  std::map<std::int64_t, int> counts;
  constexpr int kDraws = 6000;
  // The upper bound is excluded, so the range from -1 to 2 yields -1, 0 and 1.
  for (int i = 0; i < kDraws; ++i) ++counts[randRange(-1, 2)];
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts.begin()->first, -1);
  EXPECT_EQ(counts.rbegin()->first, 1);
  // Uniform: each of the three values near 2000 (far beyond 6 sigma).
  for (const auto& [v, n] : counts) {
    // The standard deviation is sqrt(6000 * 1/3 * 2/3), about 37, so the margin of 300 is roughly
    // eight of them.
    EXPECT_GT(n, 1700) << v;
    EXPECT_LT(n, 2300) << v;
  }
}

TEST(RandRange, EmptyRangeGivesItsMinimumAndWideRangesDoNotOverflow) {
  // Equal bounds and reversed bounds both count as empty and return the first argument instead of
  // dividing by or drawing from a span of zero or less.
  EXPECT_EQ(randRange(5, 5), 5);
  EXPECT_EQ(randRange(7, 3), 7);
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  for (int i = 0; i < 100; ++i) {
    // The span here is 2^64 - 1, which does not fit in a signed 64-bit integer. Just the upper
    // bound is checked, since no int64 value can be below lo.
    const auto v = randRange(lo, hi);
    EXPECT_LT(v, hi);
  }
}

TEST(EncodePSCommand, DecodesBackExactlyWithAnIndependentDecoder) {
  // The samples cover what an encoder can get wrong: multi-byte text, characters that need
  // surrogate pairs, nested quotes, and tabs and line ends that must survive unchanged.
  const std::vector<std::string> scripts = {
      "Write-Host \"hello\"",
      "$Host.UI.RawUI.WindowTitle = \"工作空间 项目\"\n\tWrite-Host \"=== 历史对话 ===\" "
      "-ForegroundColor Cyan",
      "cd \"C:\\Users\\me\\代码\"\n\tclaude --name \"say \"\"hi\"\"\"",
      "emoji 😀 and 𝄞 outside the BMP, 'single' and “typographic” quotes",
      "tab\there\r\nline two\n",
  };
  for (const auto& s : scripts) EXPECT_EQ(decodeEncodedCommand(encodePSCommand(s)), s);
}

// Pins exact bytes, which a round trip alone cannot do. The \xFF literal below is split because a
// following b would be read as another hex digit of the escape.
TEST(EncodePSCommand, KnownEncodingsAndTheEmptyScript) {
  EXPECT_EQ(encodePSCommand(""), "");
  // "A" is 41 00; U+1F600 is the surrogate pair D83D DE00 (3D D8 00 DE).
  EXPECT_EQ(encodePSCommand("A"), "QQA=");
  EXPECT_EQ(encodePSCommand("😀"), "PdgA3g==");
  // An invalid byte becomes U+FFFD (FD FF) and the rest is kept.
  EXPECT_EQ(decodeEncodedCommand(encodePSCommand("a\xFF"
                                                 "b")),
            "a\xEF\xBF\xBD"
            "b");
  // A lead byte with nothing after it is also replaced by U+FFFD, whose bytes FD FF encode as
  // "/f8=".
  EXPECT_EQ(encodePSCommand("\xC3"), "/f8=");
}

TEST(LaunchInWt, AStartThatFailsIsLoggedAndNothingElseHappens) {
  // The recorder hands this error back as the result of the start, so the failure path runs
  // without touching any real program.
  StartRecorder rec(Error("exec: \"wt.exe\": executable file not found in $PATH"));
  ::testing::internal::CaptureStderr();
  launchInWtWithTitle("C:\\", "", "x");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The pattern has to match the whole captured text, so a second log line or any other output
  // would fail the test too.
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[korvel\] launch fail: )"
                      R"(exec: "wt\.exe": executable file not found in \$PATH\n)")))
      << err;
}

// The real starter with a stand-in wt.exe first on PATH: every argument,
// quotes, backslashes and escapes included, reaches Windows Terminal as
// listed, and the script decodes back from what it received.
TEST(LaunchInWt, RealStarterDeliversEveryArgumentExactly) {
  korvel::testing::ClaudeStandIn standIn;
  std::filesystem::copy_file(std::filesystem::path(standIn.program()),
                             std::filesystem::path(standIn.binDir()) / "wt.exe");
  korvel::testing::PathPrepend path(standIn.binDir());
  // Quotes, backslashes before quotes and a trailing backslash are where Windows command line
  // quoting goes wrong: an unescaped final backslash would swallow the closing quote.
  const std::string dir = "C:\\Program Files\\a \"b\" c;d\\";
  const std::string title = "工作 \"x\" \\\"y\\\" ; tab\\";
  const std::string script = "Write-Host \"it's\"\n\tcd 'C:\\a b\\' ; claude";
  launchInWtWithTitle(dir, title, script);
  ASSERT_TRUE(standIn.waitForCalls(1, std::chrono::seconds(30)));
  auto calls = standIn.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& a = calls[0].args;
  ASSERT_EQ(a.size(), 12u);
  // Apart from the backslash before each semicolon, directory and title must arrive exactly as
  // given.
  EXPECT_THAT(a, ElementsAre("-w", "0", "-d", "C:\\Program Files\\a \"b\" c\\;d\\", "--tabColor",
                             a[5], "--title", "工作 \"x\" \\\"y\\\" \\; tab\\", "pwsh", "-NoExit",
                             "-EncodedCommand", encodePSCommand(script)));
  EXPECT_TRUE(std::regex_match(a[5], std::regex("#[0-9A-F]{6}"))) << a[5];
  // Decodes what the started program received, not what was sent, so it covers the whole way
  // through the process start.
  EXPECT_EQ(decodeEncodedCommand(a.back()), script);
}

TEST(LaunchInWt, RealStarterWithoutWindowsTerminalLogsTheFailure) {
  korvel::testing::TempHome home;
  // The fresh home directory is the entire search path, so the lookup fails even on a machine that
  // has Windows Terminal.
  EnvOverride path("PATH", home.path());  // no wt.exe anywhere
  ::testing::internal::CaptureStderr();
  launchInWtWithTitle("C:\\", "", "x");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[korvel] launch fail: "));
  EXPECT_THAT(err, HasSubstr("wt.exe"));
}

}  // namespace
}  // namespace korvel::app::testing
