// Finding a session in a real terminal: "/" and a query filter the history
// tab as they are typed; Enter searches the conversations, whose matches
// arrive while the progress line shows; Enter on a match resumes it through
// a stand-in `claude` that records its arguments.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/claude_standin.h"
#include "support/temp_home.h"
#include "support/tmux.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string line(const std::string& id, const std::string& cwd, const std::string& time,
                 const std::string& type, const std::string& message) {
  return R"({"type":")" + type + R"(","cwd":")" + cwd + R"(","sessionId":")" + id +
         R"(","timestamp":"2026-03-)" + time + R"(Z","message":)" + message + "}\n";
}

std::string userText(const std::string& text) {
  return R"({"role":"user","content":")" + text + "\"}";
}

std::string assistantText(const std::string& text) {
  return R"({"role":"assistant","content":[{"type":"text","text":")" + text + "\"}]}";
}

// Four sessions in <home>/work/app. Only m3's conversation says
// "zebracorn" (in claude's reply); m4 has it only in a tool's output.
// Session files dated back an hour: none is live (written in the last two
// minutes), so a resume does not ask first.
void dateBack(const std::string& dir) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file())
      std::filesystem::last_write_time(e.path(),
                                       std::filesystem::file_time_type::clock::now() -
                                           std::chrono::hours(1));
  }
}

void buildStore(const TempHome& home, const std::string& app) {
  const std::string dir = home.at(".claude/projects/-work-app/");
  fs::create_directories(dir);
  fs::create_directories(app);
  writeFile(dir + "m1.jsonl", line("m1", app, "01T10:00:00", "user", userText("修复登录页面的样式")) +
                                  line("m1", app, "01T10:01:00", "assistant", assistantText("ok")));
  writeFile(dir + "m2.jsonl", line("m2", app, "02T10:00:00", "user", userText("给接口加上分页")) +
                                  line("m2", app, "02T10:01:00", "assistant", assistantText("ok")));
  writeFile(dir + "m3.jsonl",
            line("m3", app, "03T10:00:00", "user", userText("look at the logs")) +
                line("m3", app, "03T10:01:00", "assistant",
                     assistantText("the zebracorn cache was stale, so I cleared it")));
  writeFile(
      dir + "m4.jsonl",
      line("m4", app, "04T10:00:00", "user", userText("run it")) +
          line("m4", app, "04T10:01:00", "user",
               R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"zebracorn output"}]})"));
  dateBack(dir);
}

TEST(HistoryFind, FilterAsYouTypeSearchTheConversationsAndResumeAMatch) {
  TempHome home;
  ClaudeStandIn claude;
  PathPrepend path(claude.binDir());
  const std::string app = home.at("work/app");
  buildStore(home, app);
  TmuxSession t(programInHome(
      KORVEL_TESTHOOKS_EXE, home.path(), 120, 40,
      {{"PATH", pathWithFirst(claude.binDir())}, {"KORVEL_TEST_SEARCH_HOLD_MS", "2000"}}));
  ASSERT_TRUE(t.ok()) << t.error();
  // The first scan at start lists the four sessions: the list itself, not
  // the status line's "refreshed", which a summary's failure may take
  // before a poll sees it.
  ASSERT_TRUE(t.waitFor("(4)")) << t.capture();
  ASSERT_TRUE(t.waitFor("修复登录页面的样式")) << t.capture();

  // Filter as you type: the other sessions go, the counts follow.
  t.sendKeys({"/"});
  t.sendText("分页");
  ASSERT_TRUE(t.waitFor(" / 分页")) << t.capture();
  ASSERT_TRUE(t.waitForGone("修复登录页面的样式")) << t.capture();
  std::string screen = t.capture();
  EXPECT_NE(screen.find("给接口加上分页"), std::string::npos) << screen;
  EXPECT_NE(screen.find("(1)"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("look at the logs"), std::string::npos) << screen;

  // A word said only in a conversation: nothing until Enter searches them.
  t.sendKeys({"C-u"});
  t.sendText("zebracorn");
  ASSERT_TRUE(t.waitFor("no sessions")) << t.capture();
  t.sendKeys({"Enter"});
  bool seenTogether = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!seenTogether && std::chrono::steady_clock::now() < until) {
    screen = t.capture();
    seenTogether = screen.find("searching 4 / 4") != std::string::npos &&
                   screen.find("»1 look at the logs") != std::string::npos;
    if (!seenTogether) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(seenTogether) << "the match with the progress line\n" << screen;
  ASSERT_TRUE(t.waitFor("found in 1 conversations")) << t.capture();
  // The match's own detail, with what was said (on the 全部 row the panel
  // shows the row's totals).
  t.sendKeys({"l"});
  ASSERT_TRUE(t.waitFor("zebracorn cache was stale")) << t.capture();
  screen = t.capture();
  EXPECT_NE(screen.find("sessions [zebracorn]"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("run it"), std::string::npos) << "tool output is not searched\n" << screen;

  // Enter on the match resumes it in a new window.
  t.sendKeys({"Enter"});
  std::vector<ClaudeCall> resumes;
  const auto resumeUntil = std::chrono::steady_clock::now() + 10s;
  while (resumes.empty() && std::chrono::steady_clock::now() < resumeUntil) {
    for (const auto& c : claude.calls()) {
      if (!c.args.empty() && c.args[0] == "-r") resumes.push_back(c);
    }
    if (resumes.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(resumes.size(), 1u) << t.capture();
  EXPECT_EQ(resumes[0].args, (std::vector<std::string>{"-r", "m3"}));
  EXPECT_EQ(resumes[0].cwd, app);

  t.tmux({"select-window", "-t", "korvel-test:0"});
  t.sendKeys({"q"});
  EXPECT_EQ(t.waitExit(), 0);
}

}  // namespace
}  // namespace korvel::testing
