// korvel itself in a real terminal: it starts full-screen, follows the
// window's size, quits on "q" and "ctrl+c" handing the shell its screen and
// settings back, and refuses to start without a terminal.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/temp_home.h"
#include "support/tmux.h"

namespace korvel::testing {
namespace {

// korvel run from a shell that prints "PRE-RUN" first, saves the terminal
// settings before and after, shows the exit status and waits for Enter.
std::unique_ptr<TmuxSession> startKorvel(const TempHome& home, const std::string& redirect = "") {
  std::string cmd = "printf 'PRE-RUN\\n'; stty -g > before; '" + std::string(KORVEL_EXE) + "'" +
                    redirect + "; s=$?; stty -g > after; echo \"exit=$s\"; read _; exit $s";
  return std::make_unique<TmuxSession>(
      TmuxOptions{80, 24, cmd, {{"HOME", home.path()}}, home.path()});
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

void expectShellScreenBack(TmuxSession& t, const TempHome& home, int status) {
  ASSERT_TRUE(t.waitFor("exit=" + std::to_string(status))) << t.capture();
  EXPECT_EQ(t.query("#{alternate_on} #{cursor_flag} #{mouse_any_flag}#{mouse_button_flag}"),
            "0 1 00");
  EXPECT_EQ(t.capture(false, true).rfind("PRE-RUN\n", 0), 0u) << t.capture(false, true);
  EXPECT_EQ(t.capture().find("KORVEL"), std::string::npos) << t.capture();
  std::string before = readFile(home.at("before"));
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(readFile(home.at("after")), before);
  t.sendKeys({"Enter"});
  EXPECT_EQ(t.waitExit(), status);
}

TEST(Foundation, FullScreenFollowsTheWindowAndQuits) {
  for (const char* quitKey : {"q", "C-c"}) {
    SCOPED_TRACE(quitKey);
    TempHome home;
    auto t = startKorvel(home);
    ASSERT_TRUE(t->ok()) << t->error();
    ASSERT_TRUE(t->waitFor("KORVEL")) << t->capture();
    EXPECT_EQ(t->query("#{alternate_on} #{pane_title}"), "1 KORVEL");
    // The separator below the tab bar is exactly as wide as the terminal.
    ASSERT_TRUE(t->waitFor(repeat("─", 80))) << t->capture();
    EXPECT_EQ(t->line(1), repeat("─", 80));

    t->resize(100, 30);
    ASSERT_TRUE(t->waitFor(repeat("─", 100))) << t->capture();
    EXPECT_EQ(t->line(1), repeat("─", 100));
    t->resize(60, 20);
    ASSERT_TRUE(t->waitFor(repeat("─", 60) + "\n")) << t->capture();
    EXPECT_EQ(t->line(1), repeat("─", 60));

    t->sendKeys({quitKey});
    expectShellScreenBack(*t, home, 0);
  }
}

TEST(Foundation, NoTerminalMeansStartFailure) {
  TempHome home;
  auto t = startKorvel(home, " < /dev/null");
  ASSERT_TRUE(t->ok()) << t->error();
  EXPECT_TRUE(t->waitFor("启动失败: standard input is not a terminal\nexit=1")) << t->capture();
  expectShellScreenBack(*t, home, 1);
}

}  // namespace
}  // namespace korvel::testing
