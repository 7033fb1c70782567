// The store watched through ReadDirectoryChangesW on the store's folder and
// everything under it, read asynchronously so that an event set by `stop`
// can end a wait.
#include "platform/watch.h"

#include <atomic>
#include <set>
#include <string_view>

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
    if (pending_) {
      ::CancelIoEx(dir_, &overlapped_);
      DWORD n = 0;
      ::GetOverlappedResult(dir_, &overlapped_, &n, TRUE);
    }
    ::CloseHandle(dir_);
    ::CloseHandle(ready_);
    ::CloseHandle(stopped_);
  }

  // Starts the first read; false when the folder cannot be watched.
  bool start() { return issue(); }

  StoreChanges wait() override {
    changed_.clear();
    everything_ = false;
    // Changes of nothing a session is made of (another file, a folder's own
    // times) are waited past.
    while (changed_.empty() && !everything_) {
      if (!collect(INFINITE)) return {};
      const auto until = std::chrono::steady_clock::now() + kWatchGather;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const auto quiet = static_cast<DWORD>(std::min(left, kWatchQuiet).count());
        if (!collect(quiet)) return {};
        if (timedOut_) break;
      }
    }
    StoreChanges out;
    out.everything = everything_;
    out.files.assign(changed_.begin(), changed_.end());
    return out;
  }

  void stop() override {
    stopping_ = true;
    ::SetEvent(stopped_);
  }

  bool polling() const override { return false; }

 private:
  bool issue() {
    ::ResetEvent(ready_);
    pending_ = ::ReadDirectoryChangesW(dir_, buffer_, sizeof buffer_, TRUE, kFilter, nullptr,
                                       &overlapped_, nullptr) != 0;
    return pending_;
  }

  // Waits up to `ms` for the read under way and takes what it brought. False
  // when stopped or the folder can no longer be read.
  bool collect(DWORD ms) {
    timedOut_ = false;
    if (stopping_) return false;
    if (!pending_ && !issue()) {
      everything_ = true;
      return false;
    }
    HANDLE handles[2] = {ready_, stopped_};
    const DWORD got = ::WaitForMultipleObjects(2, handles, FALSE, ms);
    if (got == WAIT_TIMEOUT) {
      timedOut_ = true;
      return true;
    }
    if (got != WAIT_OBJECT_0) return false;
    DWORD bytes = 0;
    const bool ok = ::GetOverlappedResult(dir_, &overlapped_, &bytes, FALSE) != 0;
    pending_ = false;
    if (!ok || bytes == 0) {
      everything_ = true;  // the system's buffer overflowed: changes were lost
    } else {
      parse(bytes);
    }
    issue();
    return true;
  }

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
  OVERLAPPED overlapped_{};
  alignas(DWORD) unsigned char buffer_[64 * 1024];
  bool pending_ = false;
  bool everything_ = false;
  bool timedOut_ = false;
  std::atomic<bool> stopping_{false};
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
  if (!watch->start()) {
    why = Error("watch " + root + ": " + win::errorText(::GetLastError()));
    return nullptr;
  }
  return watch;
}

}  // namespace korvel::platform
