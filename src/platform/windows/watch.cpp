// The store watched through ReadDirectoryChangesW on the store's folder and
// everything under it, read asynchronously on a thread of the watch's own
// (an event set by `stop` ends it); `wait` takes what that thread gathered.
#include "platform/watch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "platform/paths.h"
#include "platform/windows/wide.h"

namespace korvel::platform {

namespace {

bool isSessionName(std::string_view name) {
  constexpr std::string_view kSuffix = ".jsonl";
  return name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

class DirectoryWatch : public StoreWatch {
 public:
  DirectoryWatch(HANDLE dir, HANDLE ready, HANDLE stopped, std::string root)
      : dir_(dir), ready_(ready), stopped_(stopped), root_(std::move(root)) {
    overlapped_.hEvent = ready_;
  }

  ~DirectoryWatch() override {
    stop();
    if (reader_.joinable()) reader_.join();
    ::CloseHandle(dir_);
    ::CloseHandle(ready_);
    ::CloseHandle(stopped_);
  }

  // Starts the reading thread and its first read; false, with the system's
  // error, when the folder cannot be watched.
  bool start(DWORD& error) {
    reader_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
    error = startError_;
    return startError_ == 0;
  }

  StoreChanges wait() override {
    std::unique_lock lock(mu_);
    // Changes of nothing a session is made of (another file, a folder's own
    // times) are waited past.
    cv_.wait(lock, [&] { return stopping_ || dead_ || !changed_.empty() || everything_; });
    if (stopping_ || (changed_.empty() && !everything_)) return {};
    // Then what follows closely: until nothing came for kWatchQuiet,
    // kWatchGather at most.
    const auto until = std::chrono::steady_clock::now() + kWatchGather;
    for (;;) {
      const std::uint64_t seen = events_;
      const auto quietEnd = std::min(until, std::chrono::steady_clock::now() + kWatchQuiet);
      cv_.wait_until(lock, quietEnd, [&] { return stopping_ || events_ != seen; });
      if (stopping_) return {};
      if (events_ == seen || std::chrono::steady_clock::now() >= until) break;
    }
    StoreChanges out;
    out.everything = everything_;
    out.files.assign(changed_.begin(), changed_.end());
    changed_.clear();
    everything_ = false;
    return out;
  }

  void stop() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ::SetEvent(stopped_);
    cv_.notify_all();
  }

  bool polling() const override { return false; }

 private:
  bool issue() {
    ::ResetEvent(ready_);
    pending_ = ::ReadDirectoryChangesW(dir_, buffer_, sizeof buffer_, TRUE, kFilter, nullptr,
                                       &overlapped_, nullptr) != 0;
    return pending_;
  }

  // The reading thread. Every read is issued and completed here: the
  // system cancels a thread's pending reads when the thread ends, so a
  // read must not outlive the thread that issued it (the commands that
  // call `wait` run on threads that come and go).
  void run() {
    const DWORD error = issue() ? 0 : ::GetLastError();
    {
      std::lock_guard lock(mu_);
      started_ = true;
      startError_ = error;
    }
    cv_.notify_all();
    if (error != 0) return;
    for (;;) {
      HANDLE handles[2] = {ready_, stopped_};
      if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) break;
      DWORD bytes = 0;
      const bool ok = ::GetOverlappedResult(dir_, &overlapped_, &bytes, FALSE) != 0;
      pending_ = false;
      {
        std::lock_guard lock(mu_);
        if (!ok || bytes == 0) {
          everything_ = true;  // the system's buffer overflowed: changes were lost
        } else {
          parse(bytes);
        }
        ++events_;
      }
      // The system keeps gathering changes for the handle between reads.
      const bool again = issue();
      if (!again) {
        // The folder can no longer be watched: what came is still told,
        // then waits end.
        std::lock_guard lock(mu_);
        everything_ = true;
        dead_ = true;
      }
      cv_.notify_all();
      if (!again) break;
    }
    if (pending_) {
      ::CancelIoEx(dir_, &overlapped_);
      DWORD n = 0;
      ::GetOverlappedResult(dir_, &overlapped_, &n, TRUE);
      pending_ = false;
    }
  }

  // Called with mu_ held, on what the last read brought.
  void parse(DWORD bytes) {
    const char* at = reinterpret_cast<const char*>(buffer_);
    const char* end = at + bytes;
    while (at < end) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
      const std::string rel = win::fromWide(
          std::wstring_view(info->FileName, info->FileNameLength / sizeof(WCHAR)));
      const std::size_t sep = rel.find('\\');
      if (sep == std::string::npos) {
        // A folder of the store: one that came is read whole, like one
        // that went. A folder is "modified" whenever a file in it is
        // written; that says nothing the file's own change does not.
        if (!isSessionName(rel) && info->Action != FILE_ACTION_MODIFIED) everything_ = true;
      } else if (rel.find('\\', sep + 1) == std::string::npos &&
                 isSessionName(std::string_view(rel).substr(sep + 1))) {
        changed_.insert(joinPath(joinPath(root_, rel.substr(0, sep)), rel.substr(sep + 1)));
      }
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }

  HANDLE dir_;
  HANDLE ready_;
  HANDLE stopped_;
  std::string root_;
  // Touched by the reading thread alone.
  OVERLAPPED overlapped_{};
  alignas(DWORD) unsigned char buffer_[64 * 1024];
  bool pending_ = false;
  std::thread reader_;
  // Shared, under mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  DWORD startError_ = 0;
  bool stopping_ = false;
  bool dead_ = false;
  bool everything_ = false;
  std::uint64_t events_ = 0;
  std::set<std::string> changed_;
};

}  // namespace

std::unique_ptr<StoreWatch> watchStore(const std::string& root, Error& why) {
  const std::wstring w = win::toWide(root);
  HANDLE dir = ::CreateFileW(w.c_str(), FILE_LIST_DIRECTORY,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                             nullptr);
  if (dir == INVALID_HANDLE_VALUE) {
    why = Error("watch " + root + ": " + win::errorText(::GetLastError()));
    return nullptr;
  }
  HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ready || !stopped) {
    why = Error("watch " + root + ": " + win::errorText(::GetLastError()));
    if (ready) ::CloseHandle(ready);
    if (stopped) ::CloseHandle(stopped);
    ::CloseHandle(dir);
    return nullptr;
  }
  auto watch = std::make_unique<DirectoryWatch>(dir, ready, stopped, root);
  DWORD error = 0;
  if (!watch->start(error)) {
    why = Error("watch " + root + ": " + win::errorText(error));
    return nullptr;
  }
  return watch;
}

}  // namespace korvel::platform
