// Storing summaries in the session cache: several in one read-modify-write,
// the queue that keeps one writer at a time and batches what arrives while
// it writes, and the flush at the end of the program.
#include "history/summary_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "history/cache.h"
#include "platform/fs.h"
#include "support/temp_home.h"

namespace korvel::history {
namespace {

using namespace std::chrono_literals;
using korvel::testing::readFile;
using korvel::testing::TempHome;
using Batches = std::vector<std::vector<std::string>>;

StoredSummary sum(const std::string& id) { return {id, "s-" + id, {"done " + id}, {}}; }

// A writer that records the IDs of each batch.
SummaryBatchWriter recorder(Batches& out) {
  return [&out](const std::vector<StoredSummary>& batch) {
    std::vector<std::string> ids;
    for (const auto& s : batch) ids.push_back(s.sessionID);
    out.push_back(std::move(ids));
  };
}

TEST(SaveSummariesToCache, ManyInOneWriteIntoExistingEntriesOnly) {
  TempHome home;
  CacheMap m;
  m["a"].Cwd = "/p";
  m["b"].Cwd = "/q";
  m["c"].Cwd = "/r";
  saveCache(home.path(), m);
  const std::string path = cachePath(home.path());

  saveSummariesToCache({{"a", "sum a", {"c1"}, {}},
                        {"zzz", "nobody's", {}, {}},
                        {"b", "older", {}, {"p0"}},
                        {"b", "newer", {"x"}, {"y"}}});
  CacheMap back = loadCache(home.path());
  EXPECT_EQ(back.size(), 3u) << "no entry is created";
  EXPECT_EQ(back["a"].AISummary, "sum a");
  EXPECT_TRUE(back["a"].CompletedSet);
  EXPECT_EQ(back["a"].Completed, std::vector<std::string>{"c1"});
  EXPECT_FALSE(back["a"].PendingSet);
  EXPECT_EQ(back["b"].AISummary, "newer") << "the later summary of a session wins";
  EXPECT_TRUE(back["b"].PendingSet);
  EXPECT_EQ(back["b"].Pending, std::vector<std::string>{"y"});
  EXPECT_EQ(back["c"], m["c"]);

  // Summaries of sessions without an entry: the file is not written at all.
  platform::FileIdentity before, after;
  ASSERT_FALSE(platform::fileIdentity(path, before));
  const std::string bytes = readFile(path);
  saveSummariesToCache({{"zzz", "s", {}, {}}});
  ASSERT_FALSE(platform::fileIdentity(path, after));
  EXPECT_TRUE(before == after);
  EXPECT_EQ(readFile(path), bytes);
}

TEST(SummaryWriteQueue, OneWriterAtATimeAndWhatArrivesMeanwhileGoesInTheNextBatch) {
  SummaryWriteQueue q;
  EXPECT_TRUE(q.add(sum("a"))) << "the first summary asks for a writer";
  EXPECT_FALSE(q.add(sum("b"))) << "a writer is already asked for";
  Batches batches;
  bool first = true;
  q.drain([&](const std::vector<StoredSummary>& batch) {
    recorder(batches)(batch);
    if (!first) return;
    first = false;
    // These arrive while the first batch is being written.
    EXPECT_FALSE(q.add(sum("c")));
    EXPECT_FALSE(q.add(sum("d")));
  });
  EXPECT_EQ(batches, (Batches{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(q.add(sum("e"))) << "the writer has ended: the next summary asks for one";
}

TEST(SummaryWriteQueue, AWriterThatThrowsLeavesTheQueueWorking) {
  SummaryWriteQueue q;
  q.add(sum("a"));
  EXPECT_THROW(q.drain([](const std::vector<StoredSummary>&) { throw std::runtime_error("disk"); }),
               std::runtime_error);
  EXPECT_TRUE(q.add(sum("b"))) << "a writer is asked for again";
  Batches batches;
  q.drain(recorder(batches));
  EXPECT_EQ(batches, (Batches{{"b"}}));
}

TEST(SummaryWriteQueue, FlushWritesWhatIsQueuedAfterTheWriteUnderWay) {
  SummaryWriteQueue q;
  Batches flushed;
  EXPECT_TRUE(q.flush(recorder(flushed), 0ms));
  EXPECT_TRUE(flushed.empty()) << "nothing queued, nothing written";

  // A writer was asked for but never ran (the program is ending).
  q.add(sum("a"));
  q.add(sum("b"));
  EXPECT_TRUE(q.flush(recorder(flushed), 0ms));
  EXPECT_EQ(flushed, (Batches{{"a", "b"}}));
  EXPECT_TRUE(q.add(sum("c"))) << "a later summary asks for a writer of its own";
  q.drain(recorder(flushed));
  EXPECT_EQ(flushed.back(), std::vector<std::string>{"c"});

  // A write under way: the flush waits for it, and no longer than allowed.
  flushed.clear();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Batches drained;
  q.add(sum("x"));
  std::thread writer([&] {
    bool once = true;
    q.drain([&](const std::vector<StoredSummary>& batch) {
      recorder(drained)(batch);
      if (!std::exchange(once, false)) return;
      entered.set_value();
      released.wait();
    });
  });
  entered.get_future().wait();
  q.add(sum("late"));
  EXPECT_FALSE(q.flush(recorder(flushed), 20ms)) << "the write under way has not ended";
  EXPECT_EQ(q.size(), 1u) << "what is queued stays queued";
  release.set_value();
  EXPECT_TRUE(q.flush(recorder(flushed), 60s));
  writer.join();
  // "late" went out once: in the writer's next batch or in the flush.
  Batches all = drained;
  all.insert(all.end(), flushed.begin(), flushed.end());
  EXPECT_EQ(all, (Batches{{"x"}, {"late"}}));
  EXPECT_EQ(q.size(), 0u);
}

TEST(SummaryWriteQueue, QueuedSummariesReachTheCacheFileInOneWrite) {
  TempHome home;
  CacheMap m;
  for (const char* id : {"a", "b", "c", "d", "e"}) m[id].Cwd = "/p";
  saveCache(home.path(), m);
  SummaryWriteQueue q;
  for (const char* id : {"a", "b", "c", "d", "e"}) q.add(sum(id));
  int writes = 0;
  std::thread worker([&] {
    q.drain([&](const std::vector<StoredSummary>& batch) {
      ++writes;
      saveSummariesToCache(batch);
    });
  });
  worker.join();
  EXPECT_EQ(writes, 1);
  CacheMap back = loadCache(home.path());
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    EXPECT_EQ(back[id].AISummary, std::string("s-") + id);
    EXPECT_TRUE(back[id].CompletedSet);
    EXPECT_EQ(back[id].Completed, std::vector<std::string>{std::string("done ") + id});
  }
}

}  // namespace
}  // namespace korvel::history
