// The history list in a real terminal from the first frame on: sessions
// listed with no key pressed, the frame down to the last row, 最近's order,
// and sessions another process writes appearing by themselves, through the
// system's watch and through the polling that stands in where there is none.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_home.h"
#include "support/tmux.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string userLine(const std::string& id, const std::string& cwd, const std::string& when,
                     const std::string& text) {
  return R"({"type":"user","cwd":")" + cwd + R"(","sessionId":")" + id + R"(","timestamp":")" +
         when + R"(","message":{"role":"user","content":")" + text + "\"}}\n";
}

// A store of three sessions in two projects, their files dated back by
// hours so that none is live: the oldest start was the last active.
struct Store {
  TempHome home;
  std::string root = home.at(".claude/projects");

  std::string file(const std::string& folder, const std::string& id) {
    return root + "/" + folder + "/" + id + ".jsonl";
  }
  void add(const std::string& folder, const std::string& id, const std::string& start,
           const std::string& text, int hoursAgo) {
    fs::create_directories(root + "/" + folder);
    writeFile(file(folder, id), userLine(id, "/w/" + folder, start, text));
    fs::last_write_time(file(folder, id),
                        fs::file_time_type::clock::now() - std::chrono::hours(hoursAgo));
  }

  Store() {
    writeFile(home.at(".korvel/config.yaml"), "summaries:\n  background: false\n");
    add("alpha", "aaaaaaaa-0000-0000-0000-000000000001", "2026-01-05T10:00:00Z", "oldest start", 1);
    add("alpha", "aaaaaaaa-0000-0000-0000-000000000002", "2026-01-07T10:00:00Z", "middle start", 30);
    add("beta", "bbbbbbbb-0000-0000-0000-000000000003", "2026-01-09T10:00:00Z", "newest start", 20);
  }
};

// Runs `script` in bash as a process of its own and waits for it.
int runBash(const std::string& script) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The row of the session column holding `text`, -1 when none.
int rowOf(TmuxSession& t, const std::string& text) {
  for (int r = 0; r < 40; ++r) {
    if (t.line(r).find(text) != std::string::npos) return r;
  }
  return -1;
}

// Waits until a row holds both `a` and then `b`.
bool waitForRow(TmuxSession& t, const std::string& a, const std::string& b,
                std::chrono::milliseconds timeout = 5s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  do {
    const std::string screen = t.capture();
    std::size_t start = 0;
    while (start < screen.size()) {
      std::size_t end = screen.find('\n', start);
      if (end == std::string::npos) end = screen.size();
      const std::string row = screen.substr(start, end - start);
      const std::size_t at = row.find(a);
      if (at != std::string::npos && row.find(b, at + a.size()) != std::string::npos) return true;
      start = end + 1;
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

TEST(LiveList, TheFirstScreenListsSessionsDownToTheLastRow) {
  Store store;
  TmuxSession t(programInHome(KORVEL_EXE, store.home.path(), 120, 40));
  ASSERT_TRUE(t.ok()) << t.error();
  // No key pressed.
  ASSERT_TRUE(t.waitFor("oldest start")) << t.capture();
  EXPECT_NE(t.line(4).find("全部"), std::string::npos) << t.capture();
  EXPECT_NE(t.line(39).find("q:quit"), std::string::npos) << t.capture();
  EXPECT_EQ(t.line(39).rfind(" ↑↓:sel", 0), 0u) << t.capture();
  EXPECT_EQ(t.line(37).rfind("╰", 0), 0u) << t.capture();
  t.sendKeys({"q"});
  EXPECT_EQ(t.waitExit(), 0);
}

TEST(LiveList, RecentListsTheLastActiveFirst) {
  Store store;
  TmuxSession t(programInHome(KORVEL_EXE, store.home.path(), 120, 40));
  ASSERT_TRUE(t.ok()) << t.error();
  ASSERT_TRUE(t.waitFor("oldest start")) << t.capture();
  t.sendKeys({"j"});  // 全部 -> 最近
  ASSERT_TRUE(t.waitFor("▸ 最近")) << t.capture();
  const int oldest = rowOf(t, "oldest start"), newest = rowOf(t, "newest start"),
            middle = rowOf(t, "middle start");
  EXPECT_TRUE(oldest >= 0 && oldest < newest && newest < middle) << t.capture();
  t.sendKeys({"q"});
  EXPECT_EQ(t.waitExit(), 0);
}

// A first start in a store larger than a staged scan's threshold (400 files
// to read): the newest sessions come first, then the whole list replaces
// them with no key pressed; 最近 has the session written last at its top.
TEST(LiveList, AFirstStartInALargeStoreEndsOnTheWholeList) {
  Store store;
  for (int i = 0; i < 450; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "cccccccc-0000-0000-0000-%012d", i);
    // Hours ago: the lower i, the later written; s0 the last of all.
    store.add("many" + std::to_string(i % 4), id, "2026-01-01T10:00:00Z", "bulk " + std::to_string(i),
              2 + i);
  }
  TmuxSession t(programInHome(KORVEL_EXE, store.home.path(), 120, 40));
  ASSERT_TRUE(t.ok()) << t.error();
  ASSERT_TRUE(t.waitFor("(453)")) << t.capture();
  EXPECT_NE(t.line(4).find("全部"), std::string::npos) << t.capture();
  EXPECT_NE(t.line(4).find("(453)"), std::string::npos) << t.capture();
  t.sendKeys({"j"});  // 全部 -> 最近
  ASSERT_TRUE(t.waitFor("▸ 最近")) << t.capture();
  // The three of the fixture were written 1, 20 and 30 hours ago; bulk 0
  // two hours ago, bulk 1 three.
  const int oldestStart = rowOf(t, "oldest start"), bulk0 = rowOf(t, "bulk 0 "),
            bulk1 = rowOf(t, "bulk 1 ");
  EXPECT_TRUE(oldestStart >= 0 && oldestStart < bulk0 && bulk0 < bulk1) << t.capture();
  t.sendKeys({"q"});
  EXPECT_EQ(t.waitExit(), 0);
  EXPECT_TRUE(fs::exists(store.home.at(".korvel/session-cache.json")));
}

struct WatchCase {
  const char* name;
  const char* exe;
  std::vector<std::pair<std::string, std::string>> env;
  const char* said;  // on the status line once the watch is up; empty: nothing
};

class LiveListWatch : public ::testing::TestWithParam<WatchCase> {};

// Another process writes a new session and then adds to it, as claude does
// in another tab: each shows without a key, the session marked live.
TEST_P(LiveListWatch, SessionsWrittenByAnotherProcessAppearByThemselves) {
  const WatchCase& c = GetParam();
  Store store;
  TmuxSession t(programInHome(c.exe, store.home.path(), 120, 40, c.env));
  ASSERT_TRUE(t.ok()) << t.error();
  ASSERT_TRUE(waitForRow(t, "全部", "(3)", 10s)) << t.capture();
  if (*c.said) {
    ASSERT_TRUE(t.waitFor(c.said)) << t.capture();
  }
  // Long enough after the first scan for the watch to be in place.
  std::this_thread::sleep_for(500ms);

  const std::string id = "cccccccc-0000-0000-0000-000000000004";
  const std::string path = store.root + "/gamma/" + id + ".jsonl";
  const std::string line1 = userLine(id, "/w/gamma", "2026-02-01T10:00:00Z", "written elsewhere");
  ASSERT_EQ(runBash("mkdir -p '" + store.root + "/gamma' && printf '%s' '" + line1 + "' > '" +
                    path + "'"),
            0);
  ASSERT_TRUE(t.waitFor("written elsewhere", 5s)) << t.capture();
  ASSERT_TRUE(waitForRow(t, "全部", "(4)")) << t.capture();
  EXPECT_NE(t.capture().find("●"), std::string::npos) << t.capture();

  // Its count follows what is added.
  // 全部, 最近, ★ 收藏, alpha, beta, gamma
  t.sendKeys({"j", "j", "j", "j", "j"});
  ASSERT_TRUE(t.waitFor("▸ gamma", 5s)) << t.capture();
  // The session's own detail (on a directory row the panel shows its totals).
  t.sendKeys({"l"});
  ASSERT_TRUE(t.waitFor("msgs 1")) << t.capture();
  const std::string line2 = userLine(id, "/w/gamma", "2026-02-01T10:01:00Z", "and more");
  ASSERT_EQ(runBash("printf '%s' '" + line2 + "' >> '" + path + "'"), 0);
  EXPECT_TRUE(t.waitFor("msgs 2", 5s)) << t.capture();

  // And a removed file takes its session away.
  ASSERT_EQ(runBash("rm '" + path + "'"), 0);
  EXPECT_TRUE(waitForRow(t, "全部", "(3)")) << t.capture();
  t.sendKeys({"q"});
  EXPECT_EQ(t.waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Watches, LiveListWatch,
    ::testing::Values(WatchCase{"System", KORVEL_EXE, {}, ""},
                      WatchCase{"Polling",
                                KORVEL_TESTHOOKS_EXE,
                                {{"KORVEL_TEST_POLL_STORE_MS", "200"}},
                                "no file watch (test): looking for changes every 3 s"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel::testing
