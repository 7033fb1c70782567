// The session reader in a real terminal: from the history tab "v" opens the
// current session, the keys scroll it, "/" finds a word and n the next hit,
// and esc goes back to the history tab exactly as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "e2e_screen.h"
#include "support/temp_home.h"
#include "support/tmux.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

std::string record(const std::string& type, const std::string& cwd, int minute,
                   const std::string& text) {
  const std::string head = R"({"type":")" + type + R"(","cwd":")" + cwd +
                           R"(","sessionId":"s","timestamp":"2026-03-01T10:)" +
                           (minute < 10 ? "0" : "") + std::to_string(minute) + R"(:00Z",)";
  if (type == "user")
    return head + R"("message":{"role":"user","content":")" + text + "\"}}\n";
  return head + R"("message":{"role":"assistant","content":[{"type":"text","text":")" + text +
         "\"}]}}\n";
}

// A session of 40 exchanges; the word "zebra" is in questions 25 and 33.
std::string longSession(const std::string& cwd) {
  std::string out;
  for (int i = 0; i < 40; ++i) {
    const std::string q = "question " + std::to_string(i) +
                          (i == 25 || i == 33 ? " about the zebra" : " about nothing");
    out += record("user", cwd, i, q);
    out += record("assistant", cwd, i, "answer " + std::to_string(i));
  }
  return out;
}

TEST(ReaderFlow, ViewScrollSearchAndBack) {
  TempHome home;
  const std::string cwd = home.at("work/app");
  fs::create_directories(cwd);
  const std::string store = home.at(".claude/projects/-work-app/");
  writeFile(store + "long.jsonl", longSession(cwd));
  writeFile(store + "short.jsonl", record("user", cwd, 59, "a short one") +
                                       record("assistant", cwd, 59, "fine"));
  // No `claude` on PATH: summaries fail, the status line says why once, and
  // the screen stays still.
  TmuxSession t(programInHome(KORVEL_EXE, home.path(), 100, 30, {{"PATH", "/usr/bin:/bin"}}));
  ASSERT_TRUE(t.ok()) << t.error();
  // The first scan at start goes on with the summaries, which fail here.
  ASSERT_TRUE(t.waitFor("summary failed: exec: \"claude\"")) << t.capture();
  // Into the session list, onto the second (older) session: the long one.
  t.sendKeys({"l", "j"});
  ASSERT_TRUE(t.waitFor("[v]view")) << t.capture();
  ASSERT_TRUE(t.waitFor("question 0 about nothing")) << t.capture();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string tab = e2e::trimScreen(t.capture());

  t.sendKeys({"v"});
  ASSERT_TRUE(t.waitFor("msgs   80")) << t.capture();
  ASSERT_TRUE(t.waitFor("PgUp/PgDn:page")) << t.capture();
  EXPECT_EQ(t.line(0).find(" KORVEL  question 0 about nothing"), 0u) << t.capture();

  // A screen down: the first rows scroll away.
  t.sendKeys({"PageDown"});
  ASSERT_TRUE(t.waitForGone("msgs   80")) << t.capture();
  EXPECT_TRUE(t.waitFor("question 4 about nothing")) << t.capture();

  // "/zebra": the first hit, highlighted, then n to the second.
  t.sendKeys({"/"});
  t.sendText("zebra");
  ASSERT_TRUE(t.waitFor("/ zebra")) << t.capture();
  t.sendKeys({"Enter"});
  ASSERT_TRUE(t.waitFor("question 25 about the zebra")) << t.capture();
  const std::string styled = t.capture(true);
  const auto at = styled.find("zebra", styled.find("question 25"));
  ASSERT_NE(at, std::string::npos);
  // The word has colours of its own: they change right before it, and
  // again right after it.
  ASSERT_GT(at, 0u);
  EXPECT_EQ(styled[at - 1], 'm') << styled.substr(at - 40, 60);
  EXPECT_EQ(styled.substr(at + 5, 1), "\x1b") << styled.substr(at - 40, 60);
  t.sendKeys({"n"});
  ASSERT_TRUE(t.waitFor("question 33 about the zebra")) << t.capture();

  // esc: the history tab as it was left.
  t.sendKeys({"Escape"});
  EXPECT_EQ(e2e::waitForScreen(t, tab), tab);

  t.sendKeys({"q"});
  EXPECT_EQ(t.waitExit(), 0);
}

}  // namespace
}  // namespace korvel::testing
