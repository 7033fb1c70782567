// The runtime in a real terminal: the demo program (tests/tui/demo) run by a
// shell in tmux. The shell prints "PRE-RUN" first, saves the terminal
// settings before and after the demo, shows the demo's exit status and waits
// for Enter, so each test can check that the terminal is handed back exactly
// as it was.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_home.h"
#include "support/tmux.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

class RuntimeE2E : public ::testing::Test {
 protected:
  // Starts the demo; `redirect` is appended to its command line.
  void start(const std::string& redirect = "", int width = 80, int height = 24,
             std::vector<std::pair<std::string, std::string>> env = {}) {
    std::string cmd = "printf 'PRE-RUN\\n'; stty -g > before; '" + std::string(TUI_DEMO_EXE) + "'" +
                      redirect + "; s=$?; stty -g > after; echo \"exit=$s\"; read _; exit $s";
    env.emplace_back("HOME", home.path());
    tmux = std::make_unique<TmuxSession>(TmuxOptions{width, height, cmd, env, home.path()});
    ASSERT_TRUE(tmux->ok()) << tmux->error();
  }

  // Waits for the first frame and reads the demo's process ID from it.
  void waitForFrame() {
    ASSERT_TRUE(tmux->waitFor("updates")) << tmux->capture();
    std::smatch m;
    std::string screen = tmux->capture();
    ASSERT_TRUE(std::regex_search(screen, m, std::regex("demo pid (\\d+)"))) << screen;
    pid = std::stoi(m[1]);
  }

  // The demo has ended with `status`; the shell has its terminal back.
  void expectEnded(int status) {
    ASSERT_TRUE(tmux->waitFor("exit=" + std::to_string(status))) << tmux->capture();
    expectRestored();
    tmux->sendKeys({"Enter"});
    EXPECT_EQ(tmux->waitExit(), status)
        << tmux->capture() << tmux->query("#{pane_dead}:#{pane_dead_status}:#{pane_dead_signal}");
  }

  // The screen, modes and settings the shell had before the demo.
  void expectRestored() {
    EXPECT_EQ(tmux->query("alt #{alternate_on} cursor #{cursor_flag} wrap #{wrap_flag} mouse "
                          "#{mouse_any_flag}#{mouse_button_flag}#{mouse_sgr_flag}"),
              "alt 0 cursor 1 wrap 1 mouse 000");
    // What the shell wrote before is back (a sanitizer's crash report may
    // have scrolled it up).
    EXPECT_EQ(tmux->capture(false, true).rfind("PRE-RUN\n", 0), 0u) << tmux->capture(false, true);
    EXPECT_EQ(tmux->capture().find("demo pid"), std::string::npos) << tmux->capture();
    std::string before = readFile(home.at("before"));
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(readFile(home.at("after")), before);
  }

  TempHome home;
  std::unique_ptr<TmuxSession> tmux;
  int pid = -1;
};

TEST_F(RuntimeE2E, DrawsResizesTakesKeysAndQuits) {
  start();
  waitForFrame();
  EXPECT_TRUE(tmux->waitFor("size 80x24 sizes 1")) << tmux->capture();
  EXPECT_EQ(tmux->query("alt #{alternate_on} cursor #{cursor_flag} wrap #{wrap_flag} mouse "
                        "#{mouse_button_flag}#{mouse_sgr_flag} #{pane_title}"),
            "alt 1 cursor 0 wrap 0 mouse 11 TUI DEMO");
  EXPECT_EQ(tmux->capture().find("PRE-RUN"), std::string::npos);  // on the alternate screen

  tmux->resize(100, 30);
  EXPECT_TRUE(tmux->waitFor("size 100x30 sizes 2")) << tmux->capture();
  tmux->resize(90, 20);
  EXPECT_TRUE(tmux->waitFor("size 90x20 sizes 3")) << tmux->capture();

  // ctrl+c is a key like any other: the demo keeps running.
  tmux->sendKeys({"x", "Up", "BTab", "F5", "C-c", "Space", "Enter", "BSpace", "Tab", "Home"});
  tmux->sendText("工");
  EXPECT_TRUE(
      tmux->waitFor("keys [x][up][shift+tab][f5][ctrl+c][space][enter][backspace][tab][home][工]"))
      << tmux->capture();
  // ESC alone becomes "esc" once nothing follows it.
  tmux->sendKeys({"Escape"});
  EXPECT_TRUE(tmux->waitFor("key esc")) << tmux->capture();
  tmux->sendKeys({"M-x"});
  EXPECT_TRUE(tmux->waitFor("key alt+x")) << tmux->capture();

  tmux->sendKeys({"q"});
  expectEnded(0);
}

// CPU time (user + system) of a process so far, in clock ticks.
long cpuTicks(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t end = stat.rfind(')');  // the name may hold blanks
  if (end == std::string::npos) return -1;
  std::istringstream in(stat.substr(end + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST_F(RuntimeE2E, IdleUsesNoCpu) {
  start();
  waitForFrame();
  tmux->sendKeys({"Escape"});  // a pending lone ESC must not leave a timer spinning
  ASSERT_TRUE(tmux->waitFor("key esc")) << tmux->capture();
  long before = cpuTicks(pid);
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(cpuTicks(pid) - before, 1);  // a busy loop would take ~150 ticks
  tmux->sendKeys({"q"});
  expectEnded(0);
}

TEST_F(RuntimeE2E, MouseReportsAndPastesAreNotKeys) {
  start();
  waitForFrame();
  // What a terminal sends for a left click at column 10, row 5, and a wheel turn.
  tmux->sendText("\x1b[<0;10;5M\x1b[<0;10;5m\x1b[<65;3;3M");
  EXPECT_TRUE(tmux->waitFor("mouse 3 2,2 b5 a4")) << tmux->capture();
  // tmux brackets the paste only because the demo turned bracketed paste on.
  tmux->paste("pasted q text");
  EXPECT_TRUE(tmux->waitFor("paste [pasted q text]")) << tmux->capture();
  EXPECT_TRUE(tmux->waitFor("key -\nkeys\n")) << tmux->capture();
  tmux->sendKeys({"q"});
  expectEnded(0);
}

TEST_F(RuntimeE2E, CommandsRunInTheBackgroundAndAreNotAwaitedAtQuit) {
  start();
  waitForFrame();
  EXPECT_TRUE(tmux->waitFor("ticks 1")) << tmux->capture();  // from Init
  tmux->sendKeys({"c", "c"});
  EXPECT_TRUE(tmux->waitFor("ticks 3")) << tmux->capture();
  // "w" starts a command that takes 10 seconds; quitting does not wait for it.
  tmux->sendKeys({"w"});
  EXPECT_TRUE(tmux->waitFor("key w")) << tmux->capture();
  auto t0 = std::chrono::steady_clock::now();
  tmux->sendKeys({"q"});
  ASSERT_TRUE(tmux->waitFor("exit=0", 8s)) << tmux->capture();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  expectEnded(0);
}

TEST_F(RuntimeE2E, ExecHandsTheTerminalOverAndTakesItBack) {
  start();
  waitForFrame();
  tmux->sendKeys({"e"});
  ASSERT_TRUE(tmux->waitFor("CHILD READY")) << tmux->capture();
  EXPECT_EQ(tmux->query("#{alternate_on} #{cursor_flag}"), "0 1");
  // The child reads a line: this only works in the terminal's normal mode.
  tmux->sendText("ok");
  tmux->sendKeys({"Enter"});
  EXPECT_TRUE(tmux->waitFor("exec status 0")) << tmux->capture();
  EXPECT_EQ(tmux->query("#{alternate_on} #{cursor_flag}"), "1 0");
  EXPECT_EQ(tmux->capture().find("CHILD READY"), std::string::npos);  // fully redrawn
  tmux->sendKeys({"x"});
  EXPECT_TRUE(tmux->waitFor("key x")) << tmux->capture();
  tmux->sendKeys({"q"});
  expectEnded(0);
}

TEST_F(RuntimeE2E, LogLinesWaitUntilTheScreenIsGivenBack) {
  start();
  waitForFrame();
  tmux->sendKeys({"l", "x"});
  ASSERT_TRUE(tmux->waitFor("key x")) << tmux->capture();
  EXPECT_EQ(tmux->capture().find("demo log line"), std::string::npos) << tmux->capture();
  tmux->sendKeys({"q"});
  ASSERT_TRUE(tmux->waitFor("exit=0")) << tmux->capture();
  std::string screen = tmux->capture();
  EXPECT_TRUE(std::regex_search(
      screen, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[korvel\\] demo log line 1")))
      << screen;
  expectEnded(0);
}

TEST_F(RuntimeE2E, LogLinesGoOutAtOnceWhenStandardErrorIsRedirected) {
  start(" 2> err.log");
  waitForFrame();
  tmux->sendKeys({"l"});
  ASSERT_TRUE(tmux->waitFor("key l")) << tmux->capture();
  EXPECT_NE(readFile(home.at("err.log")).find("[korvel] demo log line 1"), std::string::npos);
  tmux->sendKeys({"q"});
  expectEnded(0);
}

TEST_F(RuntimeE2E, SignalsRestoreTheTerminal) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(sig);
    start();
    waitForFrame();
    ASSERT_EQ(::kill(pid, sig), 0);
    ASSERT_TRUE(tmux->waitFor("exit=")) << tmux->capture();
    std::smatch m;
    std::string screen = tmux->capture();
    ASSERT_TRUE(std::regex_search(screen, m, std::regex("exit=(\\d+)"))) << screen;
    const int status = std::stoi(m[1]);
    // The signal's own action ends the demo; a sanitizer build reports a
    // crash its own way, with some other failing status.
    if (sig == SIGSEGV || sig == SIGABRT) {
      EXPECT_NE(status, 0);
    } else {
      EXPECT_EQ(status, 128 + sig);
    }
    expectEnded(status);
    tmux.reset();
  }
}

TEST_F(RuntimeE2E, ExceptionsEndTheRunWithTheTerminalRestored) {
  struct Case {
    const char* key;
    const char* message;
  } cases[] = {
      {"!", "启动失败: uncaught exception: boom in update"},
      {"b", "启动失败: command failed: boom in command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    start();
    waitForFrame();
    tmux->sendKeys({c.key});
    EXPECT_TRUE(tmux->waitFor(c.message)) << tmux->capture();
    expectEnded(1);
    tmux.reset();
  }
}

TEST_F(RuntimeE2E, StandardInputNotATerminalIsAnError) {
  start(" < /dev/null");
  EXPECT_TRUE(tmux->waitFor("启动失败: standard input is not a terminal\nexit=1"))
      << tmux->capture();
  expectEnded(1);
}

TEST_F(RuntimeE2E, LargeFramesAreClippedAndNeverScroll) {
  start("", 41, 10);
  waitForFrame();
  tmux->sendKeys({"f"});
  std::string wide;
  for (int i = 0; i < 19; ++i) wide += "工";
  // 3 + 19 * 2 = 41 cells: the row is full to the edge.
  ASSERT_TRUE(tmux->waitFor("L00" + wide + "\n")) << tmux->capture();
  EXPECT_EQ(tmux->line(0), "L00" + wide);
  EXPECT_EQ(tmux->line(1), "L01" + std::string(38, 'x'));
  EXPECT_EQ(tmux->line(9), "L09" + std::string(38, 'x'));  // the bottom right cell too
  EXPECT_EQ(tmux->capture().find("L10"), std::string::npos);

  // One cell less: the last wide character no longer fits and is left out.
  // (One row more, so that the redrawn frame shows a new line "L10".)
  tmux->resize(40, 11);
  ASSERT_TRUE(tmux->waitFor("L10")) << tmux->capture();
  const std::string narrower = "L00" + wide.substr(0, wide.size() - 3);
  EXPECT_EQ(tmux->line(0), narrower);
  EXPECT_EQ(tmux->line(9), "L09" + std::string(37, 'x'));
  EXPECT_EQ(tmux->line(10), "L10" + narrower.substr(3));
  tmux->sendKeys({"q"});
  expectEnded(0);
}

TEST_F(RuntimeE2E, MainScreenModeDrawsBelowTheShell) {
  start("", 80, 24, {{"DEMO_INLINE", "1"}});
  waitForFrame();
  EXPECT_EQ(tmux->line(0), "PRE-RUN");
  EXPECT_EQ(tmux->line(1).rfind("demo pid", 0), 0u) << tmux->capture();
  tmux->sendKeys({"q"});
  // The last frame stays; the shell goes on below it.
  ASSERT_TRUE(tmux->waitFor("exit=0")) << tmux->capture();
  std::string screen = tmux->capture();
  EXPECT_TRUE(std::regex_search(screen, std::regex("\nupdates \\d+\nexit=0\n"))) << screen;
  tmux->sendKeys({"Enter"});
  EXPECT_EQ(tmux->waitExit(), 0);
}

}  // namespace
}  // namespace korvel::testing
