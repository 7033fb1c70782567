// Deleting in a real terminal: d asks, y moves the session to the home's
// own trash, z puts it back; D shows what a clean-up would take, Enter
// takes it all and z puts it all back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/temp_home.h"
#include "support/tmux.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

std::string line(const std::string& id, const std::string& cwd, const std::string& day,
                 const std::string& text) {
  return R"({"type":"user","cwd":")" + cwd + R"(","sessionId":")" + id +
         R"(","timestamp":"2026-03-)" + day + R"(T10:00:00Z","message":{"role":"user","content":")" +
         text + "\"}}\n";
}

TEST(HistoryDelete, DeleteConfirmUndoAndTheCleanupCounts) {
  TempHome home;
  const std::string app = home.at("work/app");
  fs::create_directories(app);
  const std::string dir = home.at(".claude/projects/-work-app/");
  const std::pair<const char*, const char*> sessions[] = {
      {"d1", "tidy the readme"}, {"d2", "rename the module"}, {"d3", "bump the version"}};
  int day = 1;
  for (const auto& [id, text] : sessions) {
    const std::string file = dir + id + ".jsonl";
    writeFile(file, line(id, app, "0" + std::to_string(day++), text));
    // Last changed long ago: none of them can be open in claude.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 60));
  }
  // No summaries: their runs would come and go on the status line.
  writeFile(home.at(".korvel/config.yaml"), "summaries:\n  background: false\n");
  const std::string trash = home.at("data/Trash");
  TmuxSession t(programInHome(KORVEL_EXE, home.path(), 120, 30,
                              {{"XDG_DATA_HOME", home.at("data")}}));
  ASSERT_TRUE(t.ok()) << t.error();
  // The first scan at start lists them.
  ASSERT_TRUE(t.waitFor("│   app           (3)│")) << t.capture();

  // The newest is first: d asks about it; y moves it to the trash.
  t.sendKeys({"l", "d"});
  ASSERT_TRUE(t.waitFor("delete bump the version? (")) << t.capture();
  EXPECT_NE(t.capture().find(") y/n"), std::string::npos) << t.capture();
  t.sendKeys({"y"});
  ASSERT_TRUE(t.waitFor("moved to the trash: bump the version")) << t.capture();
  ASSERT_TRUE(t.waitFor("│   app           (2)│")) << t.capture();
  EXPECT_FALSE(fs::exists(dir + "d3.jsonl"));
  EXPECT_TRUE(fs::exists(trash + "/files/d3.jsonl"));
  EXPECT_TRUE(fs::exists(trash + "/info/d3.jsonl.trashinfo"));
  EXPECT_NE(t.capture().find("z:undo"), std::string::npos) << t.capture();

  // z puts it back and it is listed again.
  t.sendKeys({"z"});
  ASSERT_TRUE(t.waitFor("put back bump the version")) << t.capture();
  ASSERT_TRUE(t.waitFor("│   app           (3)│")) << t.capture();
  EXPECT_TRUE(fs::exists(dir + "d3.jsonl"));
  EXPECT_FALSE(fs::exists(trash + "/files/d3.jsonl"));

  // Another key than y keeps it.
  t.sendKeys({"d"});
  ASSERT_TRUE(t.waitFor("y/n")) << t.capture();
  t.sendKeys({"n"});
  ASSERT_TRUE(t.waitFor("not deleted")) << t.capture();
  EXPECT_TRUE(fs::exists(dir + "d3.jsonl"));

  // D: all three are older than 30 days; at most 0 messages takes none.
  t.sendKeys({"D"});
  ASSERT_TRUE(t.waitFor("3 sessions · ")) << t.capture();
  EXPECT_NE(t.capture().find("older than 30 days"), std::string::npos) << t.capture();
  t.sendKeys({"m", "[", "["});
  ASSERT_TRUE(t.waitFor("0 sessions · 0 B")) << t.capture();
  // Esc leaves it without a change.
  t.sendKeys({"Escape"});
  ASSERT_TRUE(t.waitForGone("clean up")) << t.capture();
  ASSERT_TRUE(t.waitFor("bump the version")) << t.capture();
  EXPECT_TRUE(fs::exists(dir + "d1.jsonl"));

  // Enter moves all it lists to the trash; z puts them all back.
  // The conditions stay as they were left: m turns the message count off.
  t.sendKeys({"D"});
  ASSERT_TRUE(t.waitFor("0 sessions · 0 B")) << t.capture();
  t.sendKeys({"m"});
  ASSERT_TRUE(t.waitFor("3 sessions · ")) << t.capture();
  t.sendKeys({"Enter"});
  ASSERT_TRUE(t.waitFor("moved 3 sessions to the trash")) << t.capture();
  ASSERT_TRUE(t.waitForGone("tidy the readme")) << t.capture();
  for (const char* id : {"d1", "d2", "d3"}) {
    EXPECT_FALSE(fs::exists(dir + id + ".jsonl")) << id;
    EXPECT_TRUE(fs::exists(trash + "/files/" + id + ".jsonl")) << id;
  }
  t.sendKeys({"z"});
  ASSERT_TRUE(t.waitFor("put back 3 sessions")) << t.capture();
  ASSERT_TRUE(t.waitFor("│   app           (3)│")) << t.capture();
  for (const char* id : {"d1", "d2", "d3"}) EXPECT_TRUE(fs::exists(dir + id + ".jsonl")) << id;
  t.sendKeys({"q"});
  EXPECT_EQ(t.waitExit(), 0);
}

}  // namespace
}  // namespace korvel::testing
