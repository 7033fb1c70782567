#pragma once
// The workers of a content search or an index refresh: threads that take
// the next file in turn, the count of files done, and the news a waiter
// is woken for.
//
// Guarantee: every file index below `total` is handed to exactly one
// worker's function unless the pool is cancelled first; `done` is told
// only after every worker has left its loop and the end step (if any) has
// run; a waiter is woken at once for urgent news and the end, for other
// news at most once per kNewsInterval.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::history {

struct SearchProgress {
  std::int64_t searched = 0, total = 0;
  bool done = false;       // every worker has finished (all searched, or cancelled)
  bool cancelled = false;  // cancel() was called before the search ended
};

class FilePool {
 public:
  // Per worker thread: a function of a file's index, false when it stopped
  // (the pool is stopping) before the file was done.
  using PerFile = std::function<bool(std::size_t)>;

  explicit FilePool(std::size_t total) : total_(total) {}
  ~FilePool() { cancel(); }
  FilePool(const FilePool&) = delete;
  FilePool& operator=(const FilePool&) = delete;

  // Starts `threads` workers (at least one); each calls `makeWorker` once,
  // then its result with each file it takes. `atEnd` runs in the last
  // worker out, before the end is told, with whether every file was done
  // (false when a cancel left some undone).
  void start(int threads, std::function<PerFile()> makeWorker, std::function<void(bool)> atEnd = {});

  // Workers stop promptly and are joined before it returns.
  void cancel();
  // Asks the workers to stop and returns at once: each leaves within a few
  // hundred kilobytes of reading; cancel() or the destructor joins them.
  void stop();
  const std::atomic<bool>& stopping() const { return stop_; }

  // Tells a waiter there is news (urgent: at once).
  void news(bool urgent);
  SearchProgress progress() const;
  bool waitForNews(std::chrono::milliseconds timeout);

  static constexpr std::chrono::milliseconds kNewsInterval{40};

 private:
  void work(const std::function<PerFile()>& makeWorker, const std::function<void(bool)>& atEnd);
  void newsLocked(bool urgent);  // with mu_ held

  const std::size_t total_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  int workerCount_ = 0;
  std::atomic<int> finished_{0};  // workers out of their loop

  mutable std::mutex mu_;
  std::condition_variable news_;
  std::int64_t searched_ = 0;
  int running_ = 0;
  bool cancelled_ = false;
  bool unseen_ = false;  // something happened since the last waitForNews
  bool urgent_ = false;  // and some of it was urgent
  std::chrono::steady_clock::time_point lastReport_{};  // waitForNews last returned news
  std::chrono::steady_clock::time_point lastWake_{};

  std::function<PerFile()> makeWorker_;
  std::function<void(bool)> atEnd_;
  std::mutex joinMu_;
  std::vector<std::thread> workers_;
};

}  // namespace korvel::history
