/*
 * Worker threads draw file indexes from one atomic counter and run a per-thread function on each,
 * while a waiter is told of progress at a limited rate. The counts and news flags are shared under
 * mu_; joinMu_ guards the thread list alone. The last worker out runs the end step before the pool
 * reports done.
 */
#include "history/search_pool.h"

#include <algorithm>
#include <utility>

namespace korvel::history {

void FilePool::start(int threads, std::function<PerFile()> makeWorker, std::function<void(bool)> atEnd) {
  makeWorker_ = std::move(makeWorker);
  atEnd_ = std::move(atEnd);
  const int n = std::max(threads, 1);
  workerCount_ = n;
  std::lock_guard join(joinMu_);
  {
    // Set before any thread exists, so progress() cannot report done while workers are still being
    // started.
    std::lock_guard lock(mu_);
    running_ = n;
  }
  workers_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) workers_.emplace_back([this] { work(makeWorker_, atEnd_); });
}

void FilePool::work(const std::function<PerFile()>& makeWorker, const std::function<void(bool)>& atEnd) {
  PerFile perFile = makeWorker();
  for (std::size_t i; !stop_.load() && (i = next_.fetch_add(1)) < total_;) {
    // A file given up midway is not counted, so the end step is told the run is incomplete.
    if (!perFile(i)) break;
    std::lock_guard lock(mu_);
    ++searched_;
    newsLocked(false);
  }
  perFile = nullptr;  // the worker's buffers go before the end is told
  // With 3 workers, the one that gets 2 back is last. It calls atEnd without mu_, and running_
  // still counts it, so done stays false meanwhile.
  if (finished_.fetch_add(1) + 1 == workerCount_ && atEnd) {
    bool complete = false;
    {
      std::lock_guard lock(mu_);
      complete = searched_ == static_cast<std::int64_t>(total_);
    }
    atEnd(complete);
  }
  std::lock_guard lock(mu_);
  --running_;
  newsLocked(running_ == 0);
}

void FilePool::news(bool urgent) {
  std::lock_guard lock(mu_);
  newsLocked(urgent);
}

void FilePool::newsLocked(bool urgent) {
  unseen_ = true;
  urgent_ = urgent_ || urgent;
  const auto now = std::chrono::steady_clock::now();
  if (!urgent && now - lastWake_ < kNewsInterval) return;
  lastWake_ = now;
  news_.notify_all();
}

void FilePool::stop() {
  {
    std::lock_guard lock(mu_);
    if (running_ > 0 && searched_ < static_cast<std::int64_t>(total_)) cancelled_ = true;
  }
  stop_.store(true);
}

void FilePool::cancel() {
  stop();
  // mu_ must not be held across the joins, since workers take it on their way out.
  std::lock_guard join(joinMu_);
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

SearchProgress FilePool::progress() const {
  std::lock_guard lock(mu_);
  SearchProgress p;
  p.searched = searched_;
  p.total = static_cast<std::int64_t>(total_);
  p.done = running_ == 0;
  p.cancelled = cancelled_;
  return p;
}

bool FilePool::waitForNews(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  const auto deadline = Clock::now() + timeout;
  // News that is not urgent waits out the interval since the last wake-up,
  // also when it came before this call: a reader that asks again at once
  // after each report would otherwise be handed one per file.
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    if (unseen_ && (urgent_ || now - lastReport_ >= kNewsInterval)) break;
    news_.wait_until(lock, unseen_ ? std::min(deadline, lastReport_ + kNewsInterval) : deadline);
  }
  // At the deadline, news still inside its interval is returned too.
  const bool news = unseen_;
  if (news) lastReport_ = Clock::now();
  unseen_ = false;
  urgent_ = false;
  return news;
}

}  // namespace korvel::history
