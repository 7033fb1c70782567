#include "history/summary_writer.h"

#include <optional>
#include <utility>

#include "history/cache.h"
#include "platform/paths.h"

namespace korvel::history {

void saveSummariesToCache(const std::vector<StoredSummary>& summaries) {
  if (summaries.empty()) return;
  auto home = platform::homeDir();
  if (!home) return;
  std::lock_guard lock(cacheFileMutex());
  CacheMap cache = loadCache(*home);
  bool changed = false;
  for (const auto& s : summaries) {
    auto it = cache.find(s.sessionID);
    if (it == cache.end()) continue;
    it->second.AISummary = s.summary;
    it->second.Completed = s.completed;
    it->second.CompletedSet = !s.completed.empty();
    it->second.Pending = s.pending;
    it->second.PendingSet = !s.pending.empty();
    changed = true;
  }
  if (changed) saveCache(*home, cache);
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
  return pendingSummaries()->flush(saveSummariesToCache, limit);
}

}  // namespace korvel::history
