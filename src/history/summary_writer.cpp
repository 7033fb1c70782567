#include "history/summary_writer.h"

#include <iterator>
#include <optional>
#include <utility>

#include "history/cache.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace korvel::history {

namespace {

// Summaries whose write failed (a full disk, a lock held too long): kept
// here and written with the next batch, or at the end of the program.
std::mutex gUnsavedMu;
std::vector<StoredSummary> gUnsaved;

}  // namespace

void saveSummariesToCache(const std::vector<StoredSummary>& summaries) {
  std::vector<StoredSummary> all;
  {
    std::lock_guard lock(gUnsavedMu);
    all = std::exchange(gUnsaved, {});
  }
  all.insert(all.end(), summaries.begin(), summaries.end());
  if (all.empty()) return;
  auto home = platform::homeDir();
  if (!home) return;
  std::lock_guard lock(cacheFileMutex());
  OwnWrite w = updateCache(*home, [&](CacheMap& cache) {
    bool changed = false;
    for (const auto& s : all) {
      auto it = cache.find(s.sessionID);
      if (it == cache.end()) continue;
      it->second.AISummary = s.summary;
      it->second.Completed = s.completed;
      it->second.CompletedSet = !s.completed.empty();
      it->second.Pending = s.pending;
      it->second.PendingSet = !s.pending.empty();
      changed = true;
    }
    return changed;
  });
  if (w.error) {
    platform::logf("[korvel] cache write fail: {}", w.error.message());
    std::lock_guard held(gUnsavedMu);
    gUnsaved.insert(gUnsaved.begin(), std::make_move_iterator(all.begin()),
                    std::make_move_iterator(all.end()));
  }
  postNotice(std::move(w.notice));
}

std::size_t unsavedSummaryCount() {
  std::lock_guard lock(gUnsavedMu);
  return gUnsaved.size();
}

bool SummaryWriteQueue::add(StoredSummary s) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(s));
  return !std::exchange(due_, true);
}

void SummaryWriteQueue::drain(const SummaryBatchWriter& write) {
  for (;;) {
    std::lock_guard writing(writing_);
    std::vector<StoredSummary> batch;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        due_ = false;
        return;
      }
      batch.swap(queue_);
    }
    try {
      write(batch);
    } catch (...) {
      // The batch is gone; whatever is queued after it is written by the
      // writer the next summary asks for.
      std::lock_guard lock(mu_);
      due_ = false;
      throw;
    }
  }
}

bool SummaryWriteQueue::flush(const SummaryBatchWriter& write, std::chrono::milliseconds limit) {
  std::unique_lock writing(writing_, std::defer_lock);
  if (!writing.try_lock_for(limit)) return false;
  std::vector<StoredSummary> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
    // A writer asked for but not yet started finds nothing and stops; the
    // next summary queued asks for a writer of its own.
    due_ = false;
  }
  if (!batch.empty()) write(batch);
  return true;
}

std::size_t SummaryWriteQueue::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::shared_ptr<SummaryWriteQueue> pendingSummaries() {
  static const auto queue = std::make_shared<SummaryWriteQueue>();
  return queue;
}

bool flushPendingSummaries(std::chrono::milliseconds limit) {
  if (!pendingSummaries()->flush(saveSummariesToCache, limit)) return false;
  // A last try for what an earlier write could not store.
  if (unsavedSummaryCount() > 0) saveSummariesToCache({});
  return true;
}

}  // namespace korvel::history
