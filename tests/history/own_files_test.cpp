// korvel's own files under two korvel processes at once, and the temporary
// files a killed korvel leaves behind.
#include "history/own_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "history/cache.h"
#include "history/favorites.h"
#include "history/kept.h"
#include "history/search_index.h"
#include "history/summary_writer.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace korvel::history {
namespace {

using namespace std::chrono_literals;
using korvel::testing::readFile;
using korvel::testing::TempHome;
using korvel::testing::writeFile;

// Iterations per writer process. The parent test computes its expected totals from the same
// constant, two writers with 40 ids each giving 80 entries, so both sides stay in step when it
// changes.
constexpr int kEach = 40;

// Returns what follows the nine characters of "--writer=", so "--writer=a" yields "a". An empty
// result means no such argument was given, which the writer test takes as an ordinary run of the
// whole suite.
std::string writerArg() {
  for (const auto& a : ::testing::internal::GetArgvs()) {
    if (a.rfind("--writer=", 0) == 0) return a.substr(9);
  }
  return {};
}

// One of the two processes of the test below: stars its sessions and stores
// their summaries one at a time, each a change of its own.
TEST(OwnFilesWriter, StarsAndSummariesOneAtATime) {
  const std::string who = writerArg();
  if (who.empty()) GTEST_SKIP() << "a process of TwoProcessesLoseNothing";
  auto home = platform::homeDir();
  ASSERT_TRUE(home);
  for (int i = 0; i < kEach; ++i) {
    // The writer's name prefixes each id, so "a0" to "a39" and "b0" to "b39" never collide and a
    // lost update shows up as a missing id.
    const std::string id = who + std::to_string(i);
    FavoritesUpdate u = updateFavorites(*home, {{id, true}});
    ASSERT_TRUE(u.write.written) << u.write.notice;
    saveSummariesToCache({{id, "summary of " + id, {"done"}, {}}});
    // Checked after every save, so a summary that did not reach the file stops the writer at the
    // id concerned.
    ASSERT_EQ(unsavedSummaryCount(), 0u);
  }
}

TEST(OwnFiles, TwoProcessesStarringAndSummarisingAtOnceLoseNothing) {
  TempHome home;
  CacheMap m;
  for (const char* who : {"a", "b"}) {
    // Seeds an entry without a summary for each id the writers will use. At the end the size check
    // catches a dropped entry, and the AISummary check one whose summary was overwritten by the
    // other process.
    for (int i = 0; i < kEach; ++i) m[who + std::to_string(i)].Cwd = "/p";
  }
  saveCache(home.path(), m);
  const auto exe = platform::executablePath();
  ASSERT_TRUE(exe);
  auto run = [&](std::string who) {
    platform::SpawnRequest req;
    req.program = *exe;
    // The child is this same test binary, narrowed by the filter to the writer test.
    req.args = {"--gtest_filter=OwnFilesWriter.*", "--writer=" + who};
    return platform::runCapture(req, std::chrono::milliseconds(240s), 1 << 20);
  };
  // The explicit async policy matters: with the default one a call may be deferred until get(),
  // and the writers would then run one after the other without competing for the files.
  auto a = std::async(std::launch::async, run, "a");
  auto b = std::async(std::launch::async, run, "b");
  for (auto* f : {&a, &b}) {
    platform::CaptureResult r = f->get();
    ASSERT_TRUE(r.started) << r.error.message();
    EXPECT_EQ(r.exitStatus, 0) << r.out;
    // Exit status 0 is not enough, since a run that skips its test or matches none also ends with
    // 0. The output has to show one test passed and none skipped.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
  }
  const FavoriteSet favs = readFavorites(home.path()).favs;
  const CacheMap cache = loadCache(home.path());
  EXPECT_EQ(favs.size(), 2u * kEach);
  ASSERT_EQ(cache.size(), 2u * kEach);
  for (const auto& [id, e] : cache) {
    EXPECT_EQ(favs.count(id), 1u) << id;
    EXPECT_EQ(e.AISummary, "summary of " + id);
  }
}

TEST(OwnFiles, LeftoverTemporaryFilesAreRemovedButNotOneBeingWritten) {
  TempHome home;
  const std::string dir = home.at(".korvel");
  const std::string index = searchIndexDir(home.path());
  writeFile(dir + "/.session-cache.json.tmp-1a2b3c", "half a cache");
  writeFile(index + "/.0123abcd.idx.tmp-ffff", "half an index");
  // An interrupted copy of a kept session, compressed and plain.
  const std::string keptFolder = keptDir(home.path()) + "/-home-dev-app";
  const std::string openFolder = keptOpenDir(home.path()) + "/-home-dev-app";
  writeFile(keptFolder + "/.abc.jsonl.zst.tmp-99", "half a copy");
  writeFile(openFolder + "/.abc.jsonl.tmp-98", "half a plain copy");
  writeFile(keptFolder + "/abc.jsonl.zst", "a copy");
  writeFile(dir + "/favorites.json", "[]");
  writeFile(dir + "/.favorites.json.lock", "");
  writeFile(dir + "/.tmp-", "not korvel's");
  writeFile(dir + "/notes.tmp-1", "not korvel's");
  // A write under way in another korvel: its temporary file is held.
  platform::WritableFile held;
  std::string heldPath;
#ifdef _WIN32
  heldPath = dir + "/.favorites.json.tmp-held";
  // As writeFileAtomic has it open: not shared.
  std::FILE* f = _wfopen(std::filesystem::path(heldPath).c_str(), L"wbx");
  ASSERT_NE(f, nullptr);
#else
  heldPath = dir + "/.favorites.json.tmp-held";
  // Two signals bracket the first sweep: made says the lock is taken, done lets the thread end and
  // give it up.
  std::promise<void> made, done;
  std::thread writer([&] {
    platform::FileLock lock;  // as writeFileAtomic holds its file
    writeFile(heldPath, "being written");
    ASSERT_FALSE(lock.lock(heldPath, 1s));
    made.set_value();
    done.get_future().wait();
  });
  made.get_future().wait();
#endif
  // Four are the cache, the index and the two session copies; the held file is not counted. The
  // checks up to the join are EXPECT, because an early return would destroy a joinable std::thread
  // and terminate the program.
  EXPECT_EQ(removeLeftoverTempFiles(home.path()), 4u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/.session-cache.json.tmp-1a2b3c"));
  EXPECT_FALSE(std::filesystem::exists(index + "/.0123abcd.idx.tmp-ffff"));
  EXPECT_FALSE(std::filesystem::exists(keptFolder + "/.abc.jsonl.zst.tmp-99"));
  EXPECT_FALSE(std::filesystem::exists(openFolder + "/.abc.jsonl.tmp-98"));
  EXPECT_TRUE(std::filesystem::exists(keptFolder + "/abc.jsonl.zst"));
  EXPECT_TRUE(std::filesystem::exists(heldPath));
  for (const char* kept : {"favorites.json", ".favorites.json.lock", ".tmp-", "notes.tmp-1"}) {
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + kept)) << kept;
  }
#ifdef _WIN32
  std::fclose(f);
#else
  done.set_value();
  // The join guarantees that the thread's lock has gone out of scope before the second sweep,
  // which then finds just that one file.
  writer.join();
#endif
  EXPECT_EQ(removeLeftoverTempFiles(home.path()), 1u);
  EXPECT_FALSE(std::filesystem::exists(heldPath));
}

TEST(OwnFiles, ALockIsHeldAgainstAnotherHolderUntilReleased) {
  TempHome home;
  const std::string path = home.at("the.lock");
  platform::FileLock first;
  // lock returns an Error that is true on failure, so EXPECT_FALSE and ASSERT_FALSE here mean the
  // lock was obtained.
  ASSERT_FALSE(first.lock(path, 0ms));
  platform::FileLock second;
  const auto start = std::chrono::steady_clock::now();
  Error err = second.lock(path, 50ms);
  EXPECT_TRUE(err);
  // It waited for the holder; a system timer may end the wait a little
  // before the clock read here says 50 ms (seen under Wine: 49.98 ms).
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms) << "it waited for the holder";
  EXPECT_FALSE(second.held());
  std::thread release([&] {
    std::this_thread::sleep_for(20ms);
    first.unlock();
  });
  // Whether this call starts before or after the 20 ms release, it must succeed, and 10 s leaves
  // ample margin on a slow machine.
  EXPECT_FALSE(second.lock(path, 10s)) << "taken once the holder lets go";
  release.join();
  EXPECT_TRUE(second.held());
}

}  // namespace
}  // namespace korvel::history
