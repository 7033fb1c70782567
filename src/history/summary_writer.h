#pragma once
// Storing finished AI summaries into the session cache off the UI loop. The
// loop queues each summary (cheap); one writer at a time, on a worker, stores
// everything queued in a single read-modify-write of the cache file, so
// summaries that arrive while a write is under way go out together in the
// next one. At exit the queue is flushed, so nothing queued is lost.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::history {

// A finished summary on its way into the session cache.
struct StoredSummary {
  std::string sessionID;
  std::string summary;
  std::vector<std::string> completed;
  std::vector<std::string> pending;
};

// Stores each summary into its session's existing cache entry (no entry is
// created) in one change of the cache file (updateCache), under
// cacheFileMutex(). A later summary for the same session wins. Nothing is
// written when none of them has an entry. When the write fails the
// summaries are kept in memory and go out with the next call (an empty
// one too); what the status line should say is posted (postNotice).
void saveSummariesToCache(const std::vector<StoredSummary>& summaries);

// How many summaries wait for a write that failed.
std::size_t unsavedSummaryCount();

// Writes one batch of summaries.
using SummaryBatchWriter = std::function<void(const std::vector<StoredSummary>&)>;

// Summaries waiting to be written, and the rule that at most one writer runs.
class SummaryWriteQueue {
 public:
  // Queues a summary. True when no writer is running or already asked for:
  // the caller must then have drain() called, on a worker.
  bool add(StoredSummary s);
  // Writes what is queued, a batch per call of `write`, until nothing is
  // left; what is queued while a batch is written goes into the next.
  void drain(const SummaryBatchWriter& write);
  // Waits at most `limit` for a batch being written, then writes what is
  // still queued on this thread. False when the wait ran out; the queue is
  // then left as it is.
  bool flush(const SummaryBatchWriter& write, std::chrono::milliseconds limit);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;  // guards queue_ and due_
  std::vector<StoredSummary> queue_;
  bool due_ = false;          // a drain is running or has been asked for
  std::timed_mutex writing_;  // held while a batch is taken and written
};

// The process's queue, which korvel's summary chain feeds.
std::shared_ptr<SummaryWriteQueue> pendingSummaries();

// For the end of the program: finishes a write under way and stores what is
// still queued, waiting at most `limit` for the writer. False when the
// writer did not finish in time.
bool flushPendingSummaries(std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace korvel::history
