// The launch scripts: shell literals, the exact PowerShell scripts, and the
// bash command lines run for real by bash with a stand-in `claude`.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/claude_cli.h"
#include "app/launch.h"
#include "app/shell_quote.h"
#include "launch_fixture.h"
#include "support/claude_standin.h"
#include "support/temp_home.h"

namespace korvel::app::testing {
namespace {

using korvel::testing::ClaudeStandIn;
using korvel::testing::PathPrepend;
using ::testing::ElementsAre;

// PowerShell treats U+2018 to U+201B as single quotes too, so each has to be doubled like the
// ASCII one, or a typographic quote in a title would end the literal early. The character is
// doubled as itself, not turned into an ASCII quote. Dollar signs, backticks and newlines stay as
// they are, since single-quoted text is not expanded.
TEST(ShellLiteral, PowerShellDoublesEveryKindOfSingleQuote) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"plain text", "'plain text'"},
      {"it's", "'it''s'"},
      {"''", "''''''"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"$env:HOME $(rm x)", "'$env:HOME $(rm x)'"},
      {"back`tick`n", "'back`tick`n'"},
      {"a\u2018b", "'a\u2018\u2018b'"},
      {"a\u2019b", "'a\u2019\u2019b'"},
      {"a\u201Ab", "'a\u201A\u201Ab'"},
      {"a\u201Bb", "'a\u201B\u201Bb'"},
      // The neighbours of the four are not quotes to PowerShell.
      {"\u2017\u201C\u201D", "'\u2017\u201C\u201D'"},
      {"中文'標題", "'中文''標題'"},
      {"line\nbreak", "'line\nbreak'"},
      {"\xE2\x80", "'\xE2\x80'"},  // a cut sequence is kept as it is
  };
  for (const auto& c : cases) EXPECT_EQ(psLiteral(c.in), c.out) << c.in;
}

// Bash has no escape inside single quotes, so a quote must close the literal, stand escaped
// outside it, and open a new one: it's becomes 'it', then \', then 's'.
TEST(ShellLiteral, BashCloseEscapeReopensEachSingleQuote) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"$HOME `id` \"q\" ; \\n", "'$HOME `id` \"q\" ; \\n'"},
      {"a\nb", "'a\nb'"},
  };
  for (const auto& c : cases) EXPECT_EQ(bashLiteral(c.in), c.out) << c.in;
#ifndef _WIN32  // bash is a POSIX program; Windows launches never use bash
  // And bash gives back exactly what went in.
  const std::string tricky = "it's $HOME `id` \"q\" ; \\ \n ‘x’ !! *";
  // printf %s adds no newline and does not interpret its argument, so the output can be compared
  // with the input byte for byte.
  auto res = runBash("printf %s " + bashLiteral(tricky));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.out, tricky);
#endif
}

// Index, N and Group are fixed because none of them shows up in the expected script texts; only
// the title, prompt and directory do.
workspace::Workspace ws(std::string title, std::string prompt, std::string dir) {
  workspace::Workspace w;
  w.Index = 0;
  w.N = 7;
  w.Title = std::move(title);
  w.Prompt = std::move(prompt);
  w.Dir = std::move(dir);
  w.Group = "G";
  return w;
}

// Unlike the resume and new-session scripts, this one puts its values in double quotes, so the
// shell still expands variables inside them. The comparison is exact, so the tab that starts each
// later line counts too.
TEST(WindowsScripts, WorkspaceScriptIsExact) {
  EXPECT_EQ(workspaceScript(ws("后端 API", "修复登录", "C:\\work\\api"), ScriptShell::PowerShell),
            "$Host.UI.RawUI.WindowTitle = \"后端 API\"\n"
            "\tWrite-Host \"=== 后端 API ===\" -ForegroundColor Cyan\n"
            "\tWrite-Host \"Prompt: 修复登录\" -ForegroundColor Yellow\n"
            "\tcd \"C:\\work\\api\"\n"
            "\tclaude --name \"后端 API\" --permission-mode bypassPermissions");
}

TEST(WindowsScripts, ResumeScriptIsExactWithLiterals) {
  // The apostrophe is doubled, but “ and ” are not, because they do not end a single-quoted
  // string. The directory goes through -LiteralPath, which keeps brackets in a folder name from
  // being read as wildcards.
  EXPECT_EQ(resumeScript("0f3c2a9e-1111-2222-3333-444455556666", "E:\\work\\app", "it's $x “q”",
                         ScriptShell::PowerShell),
            "$Host.UI.RawUI.WindowTitle = 'resume: it''s $x “q”'\n"
            "\tWrite-Host '=== Resuming: it''s $x “q” ===' -ForegroundColor Cyan\n"
            "\tSet-Location -LiteralPath 'E:\\work\\app'\n"
            "\tclaude -r '0f3c2a9e-1111-2222-3333-444455556666' --permission-mode "
            "bypassPermissions");
  // Without a custom title the window title and banner use the ID's first 8 bytes.
  EXPECT_EQ(resumeScript("0f3c2a9e-1111", "E:\\a", "", ScriptShell::PowerShell),
            "$Host.UI.RawUI.WindowTitle = 'resume: 0f3c2a9e'\n"
            "\tWrite-Host '=== Resuming: 0f3c2a9e ===' -ForegroundColor Cyan\n"
            "\tSet-Location -LiteralPath 'E:\\a'\n"
            "\tclaude -r '0f3c2a9e-1111' --permission-mode bypassPermissions");
}

// The title only reaches the window title, while the banner shows the directory. The later lines
// start with two tabs here and with one in the other two scripts.
TEST(WindowsScripts, NewSessionScriptIsExact) {
  EXPECT_EQ(newSessionScript("D:\\src\\tool", "tool - new", ScriptShell::PowerShell),
            "$Host.UI.RawUI.WindowTitle = 'tool - new'\n"
            "\t\tWrite-Host '=== New Session @ D:\\src\\tool ===' -ForegroundColor Cyan\n"
            "\t\tSet-Location -LiteralPath 'D:\\src\\tool'\n"
            "\t\tclaude --permission-mode bypassPermissions");
}

// The steps are joined with &&, so a failed cd stops the line before claude can start in the wrong
// directory. The title is an argument to printf, not part of its format, so percent signs in it
// stay text.
TEST(BashScripts, TextsAreExact) {
  EXPECT_EQ(workspaceScript(ws("api", "fix it", "/w/api"), ScriptShell::Bash),
            "printf '\\033]0;%s\\007' \"api\" && echo \"=== api ===\" && "
            "echo \"Prompt: fix it\" && cd \"/w/api\" && claude --name \"api\"");
  // The -- ends the options of cd, so a directory that starts with a dash is still taken as a
  // path. The resume line has no permission option in bash, though the new-session line below has
  // one.
  EXPECT_EQ(resumeScript("abcdef0123", "/w/it's", "", ScriptShell::Bash),
            "printf '\\033]0;%s\\007' 'resume: abcdef01' && "
            "echo '=== Resuming: abcdef01 ===' && cd -- '/w/it'\\''s' && claude -r 'abcdef0123'");
  EXPECT_EQ(newSessionScript("/w/tool", "tool - new", ScriptShell::Bash),
            "printf '\\033]0;%s\\007' 'tool - new' && echo '=== New Session @ /w/tool ===' && "
            "cd -- '/w/tool' && claude --permission-mode bypassPermissions");
}

// An ID shorter than eight bytes is used whole, as "abc" shows.
TEST(ResumeTitle, CustomTitleElseFirstEightBytesOfTheId) {
  EXPECT_EQ(resumeTitle("0123456789", "mine"), "mine");
  EXPECT_EQ(resumeTitle("0123456789", ""), "01234567");
  EXPECT_EQ(resumeTitle("abc", ""), "abc");
}

// The shell decides what separates path elements: a backslash is an ordinary character for Bash,
// so /w/a\b gives a\b. A trailing separator is ignored, and a bare root gives the separator
// itself, with the drive letter dropped for D:\.
TEST(LastPathElement, FollowsTheBaseNameRule) {
  struct Case {
    std::string dir;
    ScriptShell shell;
    std::string out;
  } cases[] = {
      {"/w/tool", ScriptShell::Bash, "tool"},
      {"/w/tool/", ScriptShell::Bash, "tool"},
      {"/", ScriptShell::Bash, "/"},
      {"tool", ScriptShell::Bash, "tool"},
      {"/w/a\\b", ScriptShell::Bash, "a\\b"},
      {"D:\\src\\tool", ScriptShell::PowerShell, "tool"},
      {"D:\\src\\tool\\", ScriptShell::PowerShell, "tool"},
      {"D:\\", ScriptShell::PowerShell, "\\"},
      {"\\\\server\\share\\x", ScriptShell::PowerShell, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastPathElement(c.dir, c.shell), c.out) << c.dir;
}

// bash is a POSIX program; Windows launches never use bash.
#ifndef _WIN32
// Values that a shell would take apart if they were not literals.
const std::vector<std::string>& nastyValues() {
  // Each value aims at a different hazard: substitution, a closing quote, separators, newlines,
  // outer blanks, printf formats, backslash escapes, or a leading dash. The tests use the values
  // both as titles and as parts of directory names, so a new entry must also be valid in a file
  // name.
  static const std::vector<std::string> v = {
      "plain name",
      "$(touch MARKER) and $HOME",
      "`touch MARKER`",
      "it's '; touch MARKER; echo '",
      "say \"hi\"; touch MARKER",
      "semi;colon && touch MARKER || true",
      "two\nlines; touch MARKER",
      "  lead and trail  ",
      "hash # and 100% %s %n and \\ backslash \\033",
      "中文 “typographic” ‘quotes’",
      "-n",
  };
  return v;
}

class BashFormsRunForReal : public ::testing::Test {
 protected:
  // The work directory has to exist before run() uses it as the working directory. The marker path
  // is absolute, so the check does not depend on where the test process itself runs.
  void SetUp() override {
    marker_ = standIn_.root() + "/work/MARKER";
    std::filesystem::create_directories(standIn_.root() + "/work");
  }
  // Runs the command line in a scratch directory where an injected
  // "touch MARKER" would leave its file.
  platform::CaptureResult run(const std::string& cmd) {
    auto res = runBash(cmd, standIn_.root() + "/work");
    // This has to be EXPECT, because a fatal ASSERT returns without a value and would not compile
    // in a function that returns a result.
    EXPECT_FALSE(std::filesystem::exists(marker_)) << "injected command ran: " << cmd;
    // Clearing the marker keeps one leaking value from failing the check for the values after it.
    // Removing a file that does not exist is not an error.
    std::filesystem::remove(marker_);
    return res;
  }
  std::string makeDir(const std::string& name) {
    const std::string d = standIn_.root() + "/dirs/" + name;
    std::filesystem::create_directories(d);
    return d;
  }

  ClaudeStandIn standIn_;
  PathPrepend path_{standIn_.binDir()};
  std::string marker_;
};

TEST_F(BashFormsRunForReal, ResumeReachesClaudeExactly) {
  int i = 0;
  for (const auto& v : nastyValues()) {
    SCOPED_TRACE(v);
    // The running number keeps the directories distinct, as in "0 plain name", so a wrong cwd
    // cannot match one left by an earlier value.
    const std::string dir = makeDir(std::to_string(i++) + " " + v);
    const std::string id = "id " + v;
    // The title is never empty here, so the script shows v itself and not the first bytes of the
    // ID.
    auto res = run(resumeScript(id, dir, v, ScriptShell::Bash));
    ASSERT_TRUE(res.ok()) << ::testing::PrintToString(res.exitStatus);
    // The title sequence and the banner carry the title as written.
    EXPECT_EQ(res.out, "\x1b]0;resume: " + v + "\x07=== Resuming: " + v + " ===\n");
    auto calls = standIn_.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().cwd, dir);
    // ElementsAre matches the whole list, so an ID split at a blank or an extra option would fail
    // here.
    EXPECT_THAT(calls.back().args, ElementsAre("-r", id));
  }
  // Each value must start claude exactly once; a second start hidden behind the last call would
  // show up in this count.
  EXPECT_EQ(standIn_.calls().size(), nastyValues().size());
}

// No value is passed to claude in this launch, so quoting is checked through the output and the
// working directory, while the arguments must stay the same for every value.
TEST_F(BashFormsRunForReal, NewSessionReachesClaudeExactly) {
  int i = 0;
  for (const auto& v : nastyValues()) {
    SCOPED_TRACE(v);
    const std::string dir = makeDir(std::to_string(i++) + " " + v);
    const std::string title = v + " - new";
    auto res = run(newSessionScript(dir, title, ScriptShell::Bash));
    ASSERT_TRUE(res.ok()) << ::testing::PrintToString(res.exitStatus);
    EXPECT_EQ(res.out, "\x1b]0;" + title + "\x07=== New Session @ " + dir + " ===\n");
    auto calls = standIn_.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().cwd, dir);
    EXPECT_THAT(calls.back().args, ElementsAre("--permission-mode", "bypassPermissions"));
  }
}

TEST_F(BashFormsRunForReal, WorkspaceValuesAreTakenInDoubleQuotes) {
  // The user's own values: quotes, percent signs and spaces pass; "$HOME"
  // in the prompt is the user's to expand.
  const std::string dir = makeDir("my ws it's 100%");
  workspace::Workspace w = ws("Bob's 后端 100% %s", "fix it's $HOME", dir);
  // The prefix needs bashLiteral because the apostrophe in the directory stands outside double
  // quotes there. The script's own cd names the same absolute path, so it changes nothing.
  auto res = run("cd " + bashLiteral(w.Dir) + " && " + workspaceScript(w, ScriptShell::Bash));
  ASSERT_TRUE(res.ok()) << ::testing::PrintToString(res.exitStatus);
  // The expected text uses the test's own HOME. An unset variable counts as empty, as it does when
  // bash expands it.
  const char* home = std::getenv("HOME");
  EXPECT_EQ(res.out, "\x1b]0;Bob's 后端 100% %s\x07=== Bob's 后端 100% %s ===\nPrompt: fix it's " +
                         std::string(home ? home : "") + "\n");
  auto calls = standIn_.calls();
  // A fatal check, because calls[0] below would be out of range on an empty list.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cwd, dir);
  EXPECT_THAT(calls[0].args, ElementsAre("--name", "Bob's 后端 100% %s"));
}
#endif  // _WIN32

// The permission option of each launch in each shell, as the README's table
// gives it.
TEST(ClaudeArgs, EachActionsArgumentsAndPermissionOptionInEachShell) {
  const std::vector<std::string> bypass{"--permission-mode", "bypassPermissions"};
  // The first list is taken by value, so the options are appended to a copy and the shared bypass
  // list stays unchanged for the next row.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    LaunchRequest req;
    std::vector<std::string> powerShell, bash;
  } cases[] = {
      {"workspace",
       workspaceRequest("/w", "t", "p"),
       with({"--name", "t"}, bypass),
       {"--name", "t"}},
      {"resume", resumeRequest("id", "/w", ""), with({"-r", "id"}, bypass), {"-r", "id"}},
      {"new session", newSessionRequest("/w", "w - new"), bypass, bypass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claude::texts(claudeArgs(c.req, ScriptShell::PowerShell)), c.powerShell);
    EXPECT_EQ(claude::texts(claudeArgs(c.req, ScriptShell::Bash)), c.bash);
  }
}

}  // namespace
}  // namespace korvel::app::testing
