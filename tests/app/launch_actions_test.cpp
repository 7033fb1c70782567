// The four launch actions on a model: what each launches in each launch
// mode, the status texts, the selection and the typed digits.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/launch.h"
#include "launch_fixture.h"
#include "model_fixture.h"
#include "support/claude_standin.h"
#include "support/temp_home.h"

namespace korvel::app::testing {
namespace {

using korvel::testing::ClaudeStandIn;
using korvel::testing::PathPrepend;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The decoded PowerShell script of a recorded Windows Terminal start.
std::string scriptOf(const platform::SpawnRequest& r) {
  // In the Windows Terminal argument list the encoded script is the value of -EncodedCommand and
  // stands last, so back() finds it with or without a title pair. A tmux request ends in a plain
  // command line and must not be passed here.
  return decodeEncodedCommand(r.args.back());
}

// Base of the fixtures for each launch mode. Base members are constructed before those of the
// derived fixture and destroyed after them, so the catalogue outlives the forced mode and the
// recorder.
class LaunchActions : public ::testing::Test {
 protected:
  // Neither group nor cursor is checked here, so tests can pass positions outside the list, such
  // as cursor 3 or -1.
  Model workspaceTab(std::int64_t group, std::int64_t cursor) {
    Model m = NewModel();
    m.tab = Tab::Workspace;
    m.activeGroup = group;
    m.cursor = cursor;
    m.wsFocus = WorkspaceFocus::Workspaces;
    return m;
  }
  TestCatalogue cat_;
  NoTmux noTmux_;
};

class WindowsLaunch : public LaunchActions {
 protected:
  // Forcing the mode lets these tests run on every platform, since the forced value wins over what
  // launchMode() would detect.
  ForcedLaunchMode mode_{LaunchMode::WindowsTerminal};
  // Besides catching the starts, the recorder makes the launch directory check succeed, so made-up
  // directories such as /w/beta get as far as a start request.
  StartRecorder rec_;
};

TEST_F(WindowsLaunch, EnterLaunchesTheWorkspaceUnderTheCursor) {
  Model m = workspaceTab(0, 1);
  // An empty command means the start was already requested inside the call and nothing is left for
  // the caller to run.
  EXPECT_FALSE(launchSelected(m));
  auto reqs = rec_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Ten arguments is the form without a title; a title adds the flag and its value, making twelve.
  // Index 3 is the value of -d in both forms.
  EXPECT_EQ(reqs[0].args.size(), 10u);
  EXPECT_EQ(reqs[0].args[3], "/w/beta");
  EXPECT_EQ(scriptOf(reqs[0]),
            workspaceScript(workspace::AllWorkspaces[1], ScriptShell::PowerShell));
  EXPECT_EQ(m.launched.text, "beta");
  EXPECT_EQ(m.pendingCmd, "");  // only composed where bash runs the launch
}

TEST_F(WindowsLaunch, CursorBeyondTheListOrAnEmptyGroupLaunchesNothing) {
  // Group 0 ends at cursor 2 (gamma), so 3 is one past its end; group 2 is the empty one; -1 lies
  // before the first entry of group 1.
  for (auto [group, cursor] : {std::pair{0, 3}, {2, 0}, {1, -1}}) {
    Model m = workspaceTab(group, cursor);
    // A launch would replace this text, so finding it unchanged afterwards shows that no status
    // was written.
    m.launched = StatusMessage::done("before");
    EXPECT_FALSE(launchSelected(m));
    EXPECT_EQ(m.launched.text, "before");
  }
  EXPECT_TRUE(rec_.requests().empty());
}

TEST_F(WindowsLaunch, ASelectionOfThreeLaunchesThreeTabsAndEmptiesTheSelection) {
  Model m = workspaceTab(0, 0);
  // The selection holds indices into AllWorkspaces, not rows of the active group: 4 is eps,
  // although group 0 shows just the first three entries.
  m.selected = {0, 2, 4};
  EXPECT_FALSE(launchSelected(m));
  auto reqs = rec_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<std::string> titles;
  for (const auto& r : reqs) {
    const std::string dir = r.args[3];
    // The request carries no index, so the workspace is found again through its directory. The
    // assertion below stops the test before the end iterator could be dereferenced.
    auto it = std::find_if(workspace::AllWorkspaces.begin(), workspace::AllWorkspaces.end(),
                           [&](const auto& w) { return w.Dir == dir; });
    ASSERT_NE(it, workspace::AllWorkspaces.end()) << dir;
    EXPECT_EQ(scriptOf(r), workspaceScript(*it, ScriptShell::PowerShell));
    titles.push_back(it->Title);
  }
  // In catalogue order, and named in launch order.
  EXPECT_THAT(titles, ElementsAre("alpha", "gamma", "eps"));
  // Compares the whole message, so the kind of status counts as well as the text.
  EXPECT_EQ(m.launched, StatusMessage::done("alpha, gamma, eps"));
  EXPECT_TRUE(m.selected.empty());
}

TEST_F(WindowsLaunch, TypedNumberLaunchesThatWorkspaceAndAlwaysClearsTheDigits) {
  struct Case {
    std::string typed;
    std::string launched;  // empty: nothing launched
  } cases[] = {
      {"07", "delta"},
      {"35", "gamma"},
      {"99", ""},
      {"0", ""},
      {"99999999999999999999", ""},  // beyond a signed 64-bit integer
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Group 1 is active, yet 35 launches gamma from group 0: the number is looked up across
    // groups, not in the visible list.
    Model m = workspaceTab(1, 0);
    m.inputBuf = c.typed;
    m.launched = StatusMessage::done("before");
    // One recorder serves all the cases and keeps its requests, so each case is measured against
    // the count before it.
    const auto count = rec_.requests().size();
    EXPECT_FALSE(launchByInput(m));
    EXPECT_EQ(m.inputBuf, "");
    if (c.launched.empty()) {
      EXPECT_EQ(rec_.requests().size(), count);
      EXPECT_EQ(m.launched.text, "before");
    } else {
      ASSERT_EQ(rec_.requests().size(), count + 1);
      EXPECT_EQ(m.launched.text, c.launched);
      // The status could name the right workspace while another was started, so the title is also
      // looked for in the newest script.
      EXPECT_THAT(scriptOf(rec_.requests().back()), HasSubstr("--name \"" + c.launched + "\""));
    }
  }
}

// Builds a history tab that counts as loaded. Rows 0 to 2 are 全部, 最近 and 收藏 and the projects
// follow, so dir 3 is the first project and dir 4 the second. The cursors are stored as given,
// without clamping.
Model historyModel(std::vector<history::ProjectPtr> projects, std::int64_t dir, std::int64_t sess) {
  Model m = NewModel();
  m.history.Projects = std::move(projects);
  m.history.Loaded = true;
  m.history.DirCursor = dir;
  m.history.SessCursor = sess;
  m.history.FocusPanel = HistoryFocus::Sessions;
  return m;
}

TEST_F(WindowsLaunch, ResumeRunsOnItsOwnTaskWithBackslashedDirectory) {
  Model m = historyModel({makeProject("E:/work/app", {SessionDraft("0f3c2a9e-aaaa-bbbb")})}, 3, 0);
  // Unlike a workspace launch, a resume in this mode sets the status at once but leaves the start
  // to the returned command.
  tui::Cmd cmd = resumeSelected(m);
  EXPECT_EQ(m.launched.text, "resume: ");  // no custom title: nothing after the colon
  EXPECT_TRUE(rec_.requests().empty()) << "started before its task ran";
  ASSERT_TRUE(cmd);
  // Running the command makes the start request; it yields no message because the model has
  // nothing more to update.
  EXPECT_EQ(kindOf(cmd()), CmdKind::NoMessage);
  auto reqs = rec_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].args.size(), 10u);
  EXPECT_EQ(reqs[0].args[3], "E:\\work\\app");
  // The tab title and banner fall back to the short id 0f3c2a9e when there is no custom title,
  // while claude -r needs the full id.
  EXPECT_EQ(scriptOf(reqs[0]),
            "$Host.UI.RawUI.WindowTitle = 'resume: 0f3c2a9e'\n"
            "\tWrite-Host '=== Resuming: 0f3c2a9e ===' -ForegroundColor Cyan\n"
            "\tSet-Location -LiteralPath 'E:\\work\\app'\n"
            "\tclaude -r '0f3c2a9e-aaaa-bbbb' --permission-mode "
            "bypassPermissions");
}

TEST_F(WindowsLaunch, ResumeStatusNamesTheCustomTitleAndAClampedCursorIsUsed) {
  // The project has two sessions, so cursor 9 is clamped to 1, the last index, and the clamped
  // value is written back to the model.
  Model m = historyModel(
      {makeProject("/w/a", {SessionDraft("a1"), SessionDraft("a2").title("it's mine")})}, 3, 9);
  tui::Cmd cmd = resumeSelected(m);
  EXPECT_EQ(m.launched.text, "resume: it's mine");
  EXPECT_EQ(m.history.SessCursor, 1);
  ASSERT_TRUE(cmd);
  cmd();
  ASSERT_EQ(rec_.requests().size(), 1u);
  // Inside a single-quoted PowerShell string a quote is written twice, so it's becomes it''s in
  // the script while the status keeps the plain title.
  EXPECT_THAT(scriptOf(rec_.requests()[0]), HasSubstr("'resume: it''s mine'"));
}

TEST_F(WindowsLaunch, NoCurrentSessionMeansNoResumeAndNoNewSession) {
  // Row 3, the empty project itself, is left out on purpose: a new session there falls back to the
  // project's directory and does launch.
  for (std::int64_t dir : {0, 1, 2, 5}) {  // 全部, 最近 and 收藏 empty, the 工作空间 row
    Model m = historyModel({makeProject("/w/a", {})}, dir, 0);
    m.launched = StatusMessage::done("before");
    EXPECT_FALSE(resumeSelected(m));
    EXPECT_FALSE(newSessionFromHistory(m));
    EXPECT_EQ(m.launched.text, "before");
  }
  // With no projects at all, both actions must cope with lists that have no element to index.
  Model none = historyModel({}, 0, 0);
  EXPECT_FALSE(resumeSelected(none));
  EXPECT_FALSE(newSessionFromHistory(none));
  EXPECT_TRUE(rec_.requests().empty());
}

TEST_F(WindowsLaunch, NewSessionOpensATitledTabInTheSessionsDirectory) {
  Model m = historyModel({makeProject("D:/src/tool", {SessionDraft("s1")})}, 0, 0);
  EXPECT_FALSE(newSessionFromHistory(m));
  auto reqs = rec_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& a = reqs[0].args;
  // Must be an assertion: indices 6 and 7 below exist just in the twelve-argument form.
  ASSERT_EQ(a.size(), 12u);
  EXPECT_EQ(a[3], "D:\\src\\tool");
  EXPECT_EQ(a[6], "--title");
  // The title comes from the last path element: D:/src/tool gives "tool - new".
  EXPECT_EQ(a[7], "tool - new");
  // The script is built from the backslashed directory, the same spelling that -d receives.
  EXPECT_EQ(scriptOf(reqs[0]),
            newSessionScript("D:\\src\\tool", "tool - new", ScriptShell::PowerShell));
  EXPECT_EQ(m.launched.text, "new: tool");
}

TEST_F(WindowsLaunch, NewSessionFallsBackToTheHighlightedProject) {
  // The project row of an empty project: no current session, the project's Dir.
  Model m = historyModel({makeProject("/w/a", {"a1"}), makeProject("D:/src/empty", {})}, 4, 0);
  EXPECT_FALSE(newSessionFromHistory(m));
  ASSERT_EQ(rec_.requests().size(), 1u);
  // The directory is that of row 4, the second project; session a1 belongs to the first one and
  // must not be picked up.
  EXPECT_EQ(rec_.requests()[0].args[3], "D:\\src\\empty");
  EXPECT_EQ(m.launched.text, "new: empty");
}

TEST_F(WindowsLaunch, SessionWithoutDirectoryStartsNoNewSession) {
  auto p = makeProject("/w/a", {"a1"});
  // The project still has its own directory, /w/a. Since a current session exists, its empty Cwd
  // ends the action instead of triggering the fallback to the project.
  p->Sessions[0]->Cwd = "";
  Model m = historyModel({p}, 3, 0);
  m.launched = StatusMessage::done("before");
  EXPECT_FALSE(newSessionFromHistory(m));
  EXPECT_EQ(m.launched.text, "before");
  EXPECT_TRUE(rec_.requests().empty());
}

// Inside tmux: one new window per launch, started without a shell.
class TmuxLaunch : public LaunchActions {
 protected:
  ForcedLaunchMode mode_{LaunchMode::Tmux};
  StartRecorder rec_;
};

TEST_F(TmuxLaunch, EachLaunchOpensAWindowRunningTheComposedCommandLine) {
  Model m = workspaceTab(0, 0);
  m.selected = {0, 3};
  EXPECT_FALSE(launchSelected(m));
  auto reqs = rec_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.program, "tmux");
    // In a tmux request the directory follows "new-window" and "-c", hence index 2 rather than 3.
    const std::string& dir = r.args[2];
    const auto& w = dir == "/w/alpha" ? workspace::AllWorkspaces[0] : workspace::AllWorkspaces[3];
    // The Bash form of a workspace script does not change directory itself, so the expected
    // command line puts a quoted cd in front; with && claude does not start if the cd fails.
    EXPECT_EQ(r.args,
              tmuxWindowArgs(w.Dir, w.Title,
                             "cd '" + w.Dir + "' && " + workspaceScript(w, ScriptShell::Bash)));
  }
  // Each launch overwrites pendingCmd, so after two launches it holds the command line of the
  // second, which is also the last tmux argument.
  EXPECT_EQ(m.pendingCmd, reqs.back().args.back());
  EXPECT_TRUE(m.selected.empty());

  Model h = historyModel({makeProject("/w/x", {SessionDraft("id-1").title("t")})}, 3, 0);
  // In tmux mode a resume starts within the call and returns no command, unlike the Windows
  // Terminal mode.
  EXPECT_FALSE(resumeSelected(h));
  EXPECT_FALSE(newSessionFromHistory(h));
  reqs = rec_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The two workspace launches are still recorded as 0 and 1. No cd prefix is expected here,
  // because these script builders take the directory themselves.
  EXPECT_EQ(reqs[2].args, tmuxWindowArgs("/w/x", "resume: t",
                                         resumeScript("id-1", "/w/x", "t", ScriptShell::Bash)));
  EXPECT_EQ(reqs[3].args, tmuxWindowArgs("/w/x", "x - new",
                                         newSessionScript("/w/x", "x - new", ScriptShell::Bash)));
  EXPECT_EQ(h.pendingCmd, reqs[3].args.back());
  EXPECT_EQ(h.launched.text, "new: x");
}

TEST(TmuxArgs, ValuesTravelAsSeparateArgumentsWithTmuxFormatsDisarmed) {
  // tmux expands #{...} and runs #(...) in directories and window names; a doubled # stands for a
  // literal one. The command line reaches bash as $1, with korvel-launch filling $0, and the final
  // exec bash keeps the window open after claude ends.
  EXPECT_THAT(tmuxWindowArgs("/w/#{pane_id}", "a #(touch x) b", "claude"),
              ElementsAre("new-window", "-c", "/w/##{pane_id}", "-n", "a ##(touch x) b", "--",
                          "bash", "-c", "eval \"$1\"; exec bash", "korvel-launch", "claude"));
  // An empty directory or title drops its flag together with the value, rather than passing an
  // empty argument.
  EXPECT_THAT(tmuxWindowArgs("", "", "x"),
              ElementsAre("new-window", "--", "bash", "-c", "eval \"$1\"; exec bash",
                          "korvel-launch", "x"));
}

TEST_F(TmuxLaunch, ATmuxThatCannotStartIsLoggedAndTheStatusStays) {
  korvel::testing::TempHome home;
  // This replaces just the starter of the fixture's recorder. Its directory check stays in force,
  // so the made-up /w/gamma still gets as far as the failing start.
  platform::setStarterForTesting({});  // the real starter, with an empty PATH
  EnvOverride path("PATH", home.path());
  Model m = workspaceTab(0, 2);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(launchSelected(m));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[korvel] launch fail: "));
  EXPECT_THAT(err, HasSubstr("tmux"));
  // The status names the launch that was attempted; a failed start shows up in the log, not here.
  EXPECT_EQ(m.launched.text, "gamma");
}

// Outside tmux: the terminal is handed over to bash, one launch after another.
// A POSIX mode: Windows always launches in Windows Terminal.
#ifndef _WIN32
class HandOverLaunch : public LaunchActions {
 protected:
  ForcedLaunchMode mode_{LaunchMode::HandOver};
  StartRecorder rec_;  // nothing may be started detached
};

// Runs the command and unwraps its message, which describes the work without doing it. The
// expectations do not stop the helper, so each is followed by a guard that returns an empty
// ExecMsg instead of calling an empty command or casting the wrong type.
tui::ExecMsg execOf(const tui::Cmd& cmd) {
  EXPECT_TRUE(cmd);
  if (!cmd) return {};
  auto msg = cmd();
  EXPECT_EQ(kindOf(msg), CmdKind::Exec);
  if (kindOf(msg) != CmdKind::Exec) return {};
  return std::any_cast<tui::ExecMsg>(*msg);
}

TEST_F(HandOverLaunch, AJointLaunchRunsItsMembersOneAfterAnother) {
  ClaudeStandIn standIn(0.3);
  PathPrepend path(standIn.binDir());
  // Real directories for the three workspaces.
  for (auto& w : workspace::AllWorkspaces) {
    // bash really changes into these directories, so they must exist; the space in each name
    // checks that the path is quoted.
    w.Dir = standIn.root() + "/ws " + w.Title;
    std::filesystem::create_directories(w.Dir);
  }
  Model m = workspaceTab(0, 0);
  m.selected = {0, 1, 2};
  tui::ExecMsg exec = execOf(launchSelected(m));
  EXPECT_TRUE(m.selected.empty());
  EXPECT_EQ(standIn.calls().size(), 0u) << "ran before the terminal was handed over";
  ASSERT_TRUE(exec.run);
  ::testing::internal::CaptureStdout();  // the banners
  // Returns after the last member has finished, which is why the calls can be read below without
  // waiting.
  exec.run();
  const std::string out = ::testing::internal::GetCapturedStdout();
  auto calls = standIn.calls();
  ASSERT_EQ(calls.size(), 3u);
  std::vector<std::string> titles;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ASSERT_EQ(calls[i].args.size(), 2u);
    EXPECT_EQ(calls[i].args[0], "--name");
    titles.push_back(calls[i].args[1]);
    EXPECT_EQ(calls[i].cwd, standIn.root() + "/ws " + calls[i].args[1]);
    if (i > 0) {
      // Each run must have ended before the next begins, as they share one terminal.
      EXPECT_LE(calls[i - 1].endNs, calls[i].startNs) << "runs overlapped";
    }
  }
  // The titles were collected in the order the runs happened, so this ties the status text to the
  // real launch order.
  EXPECT_EQ(m.launched.text, titles[0] + ", " + titles[1] + ", " + titles[2]);
  EXPECT_THAT(out, HasSubstr("=== alpha ===\nPrompt: p-alpha\n"));
  EXPECT_TRUE(rec_.requests().empty());
}

TEST_F(HandOverLaunch, ResumeAndNewSessionHandOverTheirCommandLines) {
  ClaudeStandIn standIn;
  PathPrepend path(standIn.binDir());
  // The quote and the space in the name would break a command line that did not escape the
  // directory.
  const std::string dir = standIn.root() + "/proj it's";
  std::filesystem::create_directories(dir);
  Model m = historyModel({makeProject(dir, {SessionDraft("sid-1")})}, 3, 0);
  tui::ExecMsg resume = execOf(resumeSelected(m));
  // Has to be checked before the next action, which overwrites pendingCmd.
  EXPECT_EQ(m.pendingCmd, resumeScript("sid-1", dir, "", ScriptShell::Bash));
  tui::ExecMsg fresh = execOf(newSessionFromHistory(m));
  EXPECT_EQ(m.launched.text, "new: proj it's");
  ::testing::internal::CaptureStdout();
  // Both messages were made before either runs, so this shows that each carries its own command
  // line and does not read the shared pendingCmd.
  resume.run();
  fresh.run();
  ::testing::internal::GetCapturedStdout();
  auto calls = standIn.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].cwd, dir);
  // The Bash form of a resume passes no permission mode, unlike the PowerShell form; a new session
  // does pass one.
  EXPECT_THAT(calls[0].args, ElementsAre("-r", "sid-1"));
  EXPECT_EQ(calls[1].cwd, dir);
  EXPECT_THAT(calls[1].args, ElementsAre("--permission-mode", "bypassPermissions"));
}

TEST_F(HandOverLaunch, ABashThatCannotStartIsLogged) {
  korvel::testing::TempHome home;
  Model m = workspaceTab(1, 0);
  tui::ExecMsg exec = execOf(launchSelected(m));
  EXPECT_EQ(m.launched.text, "delta");
  // PATH is replaced after the launch was composed, because bash is looked up when run() is
  // called.
  EnvOverride path("PATH", home.path());
  ::testing::internal::CaptureStderr();
  exec.run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[korvel] launch fail: "));
}

TEST(LaunchModeDetection, TmuxWhenTmuxIsSetElseHandOver) {
  {
    EnvOverride tmux("TMUX", "/tmp/tmux-0/default,123,0");
    EXPECT_EQ(launchMode(), LaunchMode::Tmux);
  }
  {
    // nullopt removes the variable altogether, and the override ends with its block so neither
    // half sees the other's value.
    EnvOverride tmux("TMUX", std::nullopt);
    EXPECT_EQ(launchMode(), LaunchMode::HandOver);
    // A forced mode takes precedence over the environment, which the other fixtures rely on.
    ForcedLaunchMode forced(LaunchMode::WindowsTerminal);
    EXPECT_EQ(launchMode(), LaunchMode::WindowsTerminal);
  }
}
#else
TEST(LaunchModeDetection, WindowsTerminalWhateverTmuxSays) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>("/tmp/tmux-0/default,123,0"), std::optional<std::string>("")}) {
    EnvOverride tmux("TMUX", value);
    EXPECT_EQ(launchMode(), LaunchMode::WindowsTerminal) << value.value_or("(unset)");
  }
  {
    EnvOverride tmux("TMUX", std::nullopt);
    EXPECT_EQ(launchMode(), LaunchMode::WindowsTerminal);
    // Even on Windows a forced mode wins, so the tmux tests can run there too.
    ForcedLaunchMode forced(LaunchMode::Tmux);
    EXPECT_EQ(launchMode(), LaunchMode::Tmux);
  }
  EXPECT_EQ(launchMode(), LaunchMode::WindowsTerminal);  // the forced mode is undone
}
#endif  // _WIN32

}  // namespace
}  // namespace korvel::app::testing
