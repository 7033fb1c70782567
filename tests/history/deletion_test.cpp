/*
 * Moves sessions to the trash and puts them back, using real files in a temporary home. Home
 * points XDG_DATA_HOME into that directory, so the tests can count what lies in the trash. The
 * round-trip tests hand the deleted list of trashSessions on to restoreSessions and compare
 * session files, trash and cache after both steps. The current time is passed in as a parameter,
 * so file ages are exact and no test has to wait.
 */
#include "history/deletion.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "history/cache.h"
#include "history/search_index.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace korvel::history {
namespace {

using korvel::testing::ScopedEnv;
using korvel::testing::TempHome;
using korvel::testing::writeFile;

// The "now" given to trashSessions, in seconds; file times are set relative to it, never to the
// real clock.
constexpr std::int64_t kNow = 1800000000;

#ifndef _WIN32
void setMTime(const std::string& path, std::int64_t sec) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(sec);
  // Whole seconds only, because the age tests depend on a difference of one second, 599 against
  // 600.
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}
#endif

// listDir returns an error that is true on failure, so a directory that does not exist counts as
// 0, just like an empty one.
std::size_t entriesIn(const std::string& dir) {
  std::vector<platform::DirEntry> e;
  return platform::listDir(dir, e) ? 0 : e.size();
}

// A home with its own trash and a session store; each session's file is
// an hour old unless said otherwise.
struct Home {
  // Must be declared before xdg, whose initializer uses it. Destruction runs the other way round,
  // so the variable is restored before the directory goes.
  TempHome home;
  ScopedEnv xdg{"XDG_DATA_HOME", home.at("data")};
  std::string trashFiles() const { return home.at("data/Trash/files"); }
  std::string claude(const std::string& rel) const { return home.at(".claude/" + rel); }

  // The default age of 3600 seconds is well past the ten minutes during which a session is held
  // back. The line written is 16 bytes long, which the byte count in the first test relies on.
  SessionPtr add(const std::string& id, std::int64_t age = 3600) {
    auto s = std::make_shared<Session>();
    s->ID = id;
    s->FirstMsg = "talk " + id;
    s->FilePath = claude("projects/-w-a/" + id + ".jsonl");
    writeFile(s->FilePath, "{\"type\":\"user\"}\n");
#ifndef _WIN32
    setMTime(s->FilePath, kNow - age);
#else
    (void)age;  // the tests skip on Windows
#endif
    return s;
  }
};

class Deletion : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running at all.
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "Windows moves to the Recycle Bin, tested in the platform tests; Wine "
                    "cannot put back from there";
#endif
  }
};

TEST_F(Deletion, MovesEverythingOfTheSessionAndPutsItBack) {
  Home h;
  SessionPtr s = h.add("s1");
  SessionPtr other = h.add("s2");
  // Its folder, claude's files named by its ID, and another session's.
  writeFile(h.claude("projects/-w-a/s1/subagents/agent-a.jsonl"), "sub");
  writeFile(h.claude("todos/s1-agent-s1.json"), "[]");
  writeFile(h.claude("todos/s2-agent-s2.json"), "[]");
  writeFile(h.claude("file-history/s1/abc@v1"), "old text");
  writeFile(h.claude("session-env/s1/env"), "X=1");
  writeFile(h.claude("debug/s1.txt"), "log");
  writeFile(h.claude("debug/s2.txt"), "log");
  // korvel's cache entries and index file.
  CacheMap cache;
  cache["s1"] = cacheEntryFrom(*s, {});
  cache["s1"].AISummary = "the summary";
  cache["s2"] = cacheEntryFrom(*other, {});
  saveCache(h.home.path(), cache);
  // The index file's name is derived from the path of the session file, so it can be worked out
  // here without building an index.
  const std::string index = indexFileOf(searchIndexDir(h.home.path()), s->FilePath);
  writeFile(index, "idx");

  const auto paths = sessionPaths(claudeConfigDir(h.home.path()), "s1", s->FilePath);
  EXPECT_EQ(paths.size(), 6u);

  TrashBatch b = trashSessions(h.home.path(), {s}, kNow);
  ASSERT_TRUE(b.failures.empty()) << b.failures.front();
  ASSERT_EQ(b.deleted.size(), 1u);
  EXPECT_EQ(b.deleted[0].items.size(), 6u);
  // One term for each item: the session file 16, "sub" 3, "[]" 2, "old text" 8, "X=1" 3 and "log"
  // 3, together 35 bytes.
  EXPECT_EQ(b.bytes, std::int64_t(16 + 3 + 2 + 8 + 3 + 3));
  for (const auto& p : paths) EXPECT_FALSE(platform::fileExists(p)) << p;
  // A folder moves as one item, so the trash holds six entries however deep the files lie.
  EXPECT_EQ(entriesIn(h.trashFiles()), 6u);
  EXPECT_TRUE(platform::fileExists(other->FilePath));
  EXPECT_TRUE(platform::fileExists(h.claude("todos/s2-agent-s2.json")));
  EXPECT_TRUE(platform::fileExists(h.claude("debug/s2.txt")));
  EXPECT_FALSE(platform::fileExists(index));
  CacheMap after = loadCache(h.home.path());
  EXPECT_EQ(after.count("s1"), 0u);
  EXPECT_EQ(after.count("s2"), 1u);

  TrashBatch back = restoreSessions(h.home.path(), b.deleted);
  ASSERT_TRUE(back.failures.empty()) << back.failures.front();
  for (const auto& p : paths) EXPECT_TRUE(platform::fileExists(p)) << p;
  EXPECT_EQ(korvel::testing::readFile(h.claude("file-history/s1/abc@v1")), "old text");
  EXPECT_EQ(entriesIn(h.trashFiles()), 0u);
  // The entry was gone from the cache file after the deletion, so restoring has to bring the
  // summary back from what was kept at that time.
  EXPECT_EQ(loadCache(h.home.path()).at("s1").AISummary, "the summary");
}

TEST_F(Deletion, ASessionChangedInTheLastTenMinutesStays) {
  Home h;
  // Minutes are rounded down: 9 * 60 + 59 = 599 seconds reads as 9 min. At exactly 600 seconds the
  // session may go.
  struct Case {
    std::int64_t age;
    bool deleted;
    const char* why;
  } cases[] = {
      {30, false, "changed less than a minute ago"},
      {60, false, "changed 1 min ago"},
      {9 * 60 + 59, false, "changed 9 min ago"},
      {10 * 60, true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new ID for each case, since refused sessions leave their files in place.
    SessionPtr s = h.add("r" + std::to_string(n++), c.age);
    TrashBatch b = trashSessions(h.home.path(), {s}, kNow);
    EXPECT_EQ(b.deleted.size(), c.deleted ? 1u : 0u) << c.age;
    EXPECT_EQ(platform::fileExists(s->FilePath), !c.deleted) << c.age;
    if (!c.deleted) {
      ASSERT_EQ(b.failures.size(), 1u);
      EXPECT_NE(b.failures[0].find(c.why), std::string::npos) << b.failures[0];
      EXPECT_NE(b.failures[0].find("it may be open in claude"), std::string::npos);
    }
  }
}

TEST_F(Deletion, AFileAlreadyGoneIsAFailureNotACrash) {
  Home h;
  SessionPtr s = h.add("gone");
  // Removed behind the session object's back, which still names the path.
  std::filesystem::remove(s->FilePath);
  TrashBatch b = trashSessions(h.home.path(), {s}, kNow);
  EXPECT_TRUE(b.deleted.empty());
  ASSERT_EQ(b.failures.size(), 1u);
  EXPECT_NE(b.failures[0].find("its file is gone"), std::string::npos);
}

TEST_F(Deletion, PuttingBackWhereSomethingNewIsFailsAndKeepsBoth) {
  Home h;
  SessionPtr s = h.add("s1");
  TrashBatch b = trashSessions(h.home.path(), {s}, kNow);
  ASSERT_EQ(b.deleted.size(), 1u);
  // Takes the place of the trashed file. Restoring must not overwrite it, and the old one stays in
  // the trash, so neither content is lost.
  writeFile(s->FilePath, "new");
  TrashBatch back = restoreSessions(h.home.path(), b.deleted);
  // In the result of restoreSessions, deleted lists the sessions that were put back; here there
  // are none.
  EXPECT_TRUE(back.deleted.empty());
  ASSERT_EQ(back.failures.size(), 1u);
  EXPECT_EQ(korvel::testing::readFile(s->FilePath), "new");
  EXPECT_EQ(entriesIn(h.trashFiles()), 1u);
}

TEST_F(Deletion, FiveHundredSessionsGoAndComeBack) {
  Home h;
  std::vector<SessionPtr> all;
  CacheMap cache;
  for (int i = 0; i < 500; ++i) {
    all.push_back(h.add("s" + std::to_string(i)));
    cache[all.back()->ID] = cacheEntryFrom(*all.back(), {});
  }
  saveCache(h.home.path(), cache);
  TrashProgress progress;
  TrashBatch b = trashSessions(h.home.path(), all, kNow, &progress);
  EXPECT_TRUE(b.failures.empty());
  EXPECT_EQ(b.deleted.size(), 500u);
  // Both counters must end at the number of sessions. They are read with load() and are filled
  // only because the pointer was passed.
  EXPECT_EQ(progress.done.load(), 500);
  EXPECT_EQ(progress.total.load(), 500);
  EXPECT_EQ(entriesIn(h.claude("projects/-w-a")), 0u);
  EXPECT_EQ(entriesIn(h.trashFiles()), 500u);
  EXPECT_TRUE(loadCache(h.home.path()).empty());

  TrashBatch back = restoreSessions(h.home.path(), b.deleted);
  EXPECT_TRUE(back.failures.empty());
  EXPECT_EQ(back.deleted.size(), 500u);
  EXPECT_EQ(entriesIn(h.claude("projects/-w-a")), 500u);
  EXPECT_EQ(entriesIn(h.trashFiles()), 0u);
  // The trash keeps a record in info beside each item in files; restoring must remove these too,
  // or orphans would pile up.
  EXPECT_EQ(entriesIn(h.home.at("data/Trash/info")), 0u);
  EXPECT_EQ(loadCache(h.home.path()).size(), 500u);
}

TEST_F(Deletion, TheConfigurationDirectoryFollowsClaudeConfigDir) {
  TempHome home;
  EXPECT_EQ(claudeConfigDir(home.path()), home.at(".claude"));
  ScopedEnv config("CLAUDE_CONFIG_DIR", home.at("elsewhere"));
  // The variable names the configuration directory itself; no .claude is added below it.
  EXPECT_EQ(claudeConfigDir(home.path()), home.at("elsewhere"));
}

}  // namespace
}  // namespace korvel::history
