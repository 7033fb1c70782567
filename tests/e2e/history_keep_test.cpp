// Keeping in a real terminal: `a` keeps a session; once claude has deleted
// its file it is still listed, read in the reader and found by the search,
// and Enter puts its file back before a stand-in `claude` resumes it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/claude_standin.h"
#include "support/temp_home.h"
#include "support/tmux.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string line(const std::string& id, const std::string& cwd, const std::string& time,
                 const std::string& message) {
  return R"({"type":")" + std::string(message.find("assistant") != std::string::npos ? "assistant" : "user") +
         R"(","cwd":")" + cwd + R"(","sessionId":")" + id + R"(","timestamp":"2026-03-)" + time +
         R"(Z","message":)" + message + "}\n";
}

TEST(HistoryKeep, AKeptSessionOutlivesItsFileAndIsResumedFromIt) {
  TempHome home;
  ClaudeStandIn claude;
  // The resume runs in a new tmux window, which has the server's PATH.
  PathPrepend path(claude.binDir());
  const std::string app = home.at("work/app");
  fs::create_directories(app);
  const std::string dir = home.at(".claude/projects/-work-app/");
  const std::string kept = dir + "k1.jsonl";
  const std::string k1 =
      line("k1", app, "02T10:00:00", R"({"role":"user","content":"look at the logs"})") +
      line("k1", app, "02T10:01:00",
           R"({"role":"assistant","content":[{"type":"text","text":"the zebracorn cache was stale"}]})");
  writeFile(kept, k1);
  writeFile(dir + "k2.jsonl",
            line("k2", app, "01T10:00:00", R"({"role":"user","content":"an older one"})"));
  // Written long ago: not live, so resuming asks nothing.
  for (const std::string& f : {kept, dir + "k2.jsonl"})
    fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(24));
  writeFile(home.at(".korvel/config.yaml"), "summaries:\n  background: false\n");
  TmuxSession t(programInHome(KORVEL_EXE, home.path(), 120, 30,
                              {{"PATH", pathWithFirst(claude.binDir())},
                               {"XDG_DATA_HOME", home.at("data")}}));
  ASSERT_TRUE(t.ok()) << t.error();
  // The first scan at start lists them.
  ASSERT_TRUE(t.waitFor("│   app           (2)│")) << t.capture();

  // The newest is first: a keeps it.
  t.sendKeys({"l", "a"});
  ASSERT_TRUE(t.waitFor("kept: look at the logs")) << t.capture();
  EXPECT_TRUE(fs::exists(home.at(".korvel/kept/-work-app/k1.jsonl.zst")));
  EXPECT_NE(t.capture().find("◆ look at the logs"), std::string::npos) << t.capture();

  // claude deletes its file; the store's watch sees it go, and the list
  // shows the session from the copy, with no key pressed.
  fs::remove(kept);
  ASSERT_TRUE(t.waitFor("(kept) look at the logs")) << t.capture();
  EXPECT_NE(t.capture().find("│   app           (2)│"), std::string::npos) << t.capture();

  // The reader reads it.
  t.sendKeys({"v"});
  ASSERT_TRUE(t.waitFor("the zebracorn cache was stale")) << t.capture();
  t.sendKeys({"Escape"});
  ASSERT_TRUE(t.waitForGone("the zebracorn cache was stale")) << t.capture();

  // The search finds it.
  t.sendKeys({"/"});
  t.sendText("zebracorn");
  t.sendKeys({"Enter"});
  ASSERT_TRUE(t.waitFor("found in 1 conversations")) << t.capture();

  // Enter puts its file back, then claude resumes it.
  t.sendKeys({"l", "Enter"});
  std::vector<ClaudeCall> resumes;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (resumes.empty() && std::chrono::steady_clock::now() < until) {
    for (const auto& c : claude.calls()) {
      if (!c.args.empty() && c.args[0] == "-r") resumes.push_back(c);
    }
    if (resumes.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(resumes.size(), 1u) << t.capture();
  EXPECT_EQ(resumes[0].args, (std::vector<std::string>{"-r", "k1"}));
  EXPECT_EQ(resumes[0].cwd, app);
  EXPECT_EQ(readFile(kept), k1);

  t.tmux({"select-window", "-t", "korvel-test:0"});
  t.sendKeys({"q"});
  EXPECT_EQ(t.waitExit(), 0);
}

}  // namespace
}  // namespace korvel::testing
