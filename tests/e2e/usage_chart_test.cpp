// What sessions cost, in a real terminal at 80 and 120 columns: the 全部
// row's detail once the background pass has counted the tokens, with the
// chart of the last 30 days' cost, and a session's own figures.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "support/temp_home.h"
#include "support/tmux.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string stampHoursAgo(int hours) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(hours) * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A session of one question and a reply of `output` tokens of haiku 4.5
// ($5 per million), `hours` ago.
std::string session(const std::string& id, const std::string& cwd, int hours, long output) {
  const std::string at = stampHoursAgo(hours);
  return R"({"type":"user","cwd":")" + cwd + R"(","sessionId":")" + id + R"(","timestamp":")" + at +
         R"(","message":{"role":"user","content":"task )" + id + R"("}})" "\n" +
         R"({"type":"assistant","cwd":")" + cwd + R"(","sessionId":")" + id + R"(","timestamp":")" + at +
         R"(","requestId":"req_)" + id + R"(","message":{"model":"claude-haiku-4-5-20251001","id":"msg_)" + id +
         R"(","role":"assistant","content":[{"type":"text","text":"done"}],"usage":{"input_tokens":10,"output_tokens":)" +
         std::to_string(output) + "}}}\n";
}

TEST(UsageChart, TheAllRowShowsTotalsAndTheChartAt80And120Columns) {
  TempHome home;
  const std::string app = home.at("work/app");
  fs::create_directories(app);
  const std::string dir = home.at(".claude/projects/-work-app/");
  fs::create_directories(dir);
  writeFile(dir + "s1.jsonl", session("s1", app, 0, 1000000));    // today: $5
  writeFile(dir + "s2.jsonl", session("s2", app, 24, 2000000));   // yesterday: $10, the highest
  writeFile(dir + "s3.jsonl", session("s3", app, 72, 500000));    // three days ago: $2.50

  for (const auto& [width, height] : {std::pair{120, 40}, std::pair{80, 24}}) {
    SCOPED_TRACE(width);
    TmuxSession t(programInHome(KORVEL_EXE, home.path(), width, height, {{"TZ", "UTC"}}));
    ASSERT_TRUE(t.ok()) << t.error();
    // The first scan at start lists them; the background pass counts them.
    ASSERT_TRUE(t.waitFor("3,500,000")) << t.capture();
    const std::string screen = t.capture();
    EXPECT_NE(screen.find("全部 · 3 sessions"), std::string::npos) << screen;
    EXPECT_NE(screen.find("≈$17.50"), std::string::npos) << screen;
    // The model's name, cut to the narrow panel's room at 80 columns.
    EXPECT_NE(screen.find(width >= 120 ? "claude-haiku-4-5" : "claude-h"), std::string::npos)
        << screen;
    // Four rows of blocks: yesterday full, today half, three days ago a
    // quarter; the highest day's cost beside the top row.
    EXPECT_NE(screen.find("█  $10.00"), std::string::npos) << screen;
    EXPECT_NE(screen.find("█ ██"), std::string::npos) << screen;

    // A session's own figures.
    t.sendKeys({"Right"});
    ASSERT_TRUE(t.waitFor("est. cost")) << t.capture();
    ASSERT_TRUE(t.waitFor("1,000,000")) << t.capture();
    t.sendKeys({"q"});
    EXPECT_EQ(t.waitExit(), 0);
  }
}

}  // namespace
}  // namespace korvel::testing
