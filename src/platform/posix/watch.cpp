// The store watched through inotify: one watch on the store for its folders
// coming and going, one on each folder for its files. A pipe wakes a wait
// when the watch is stopped.
#include "platform/watch.h"

#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_map>

#include "platform/fs.h"
#include "platform/paths.h"

namespace korvel::platform {

#ifdef __linux__

namespace {

Error errnoError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

bool isSessionName(std::string_view name) {
  constexpr std::string_view kSuffix = ".jsonl";
  return name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

constexpr std::uint32_t kFolderMask =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;
constexpr std::uint32_t kRootMask =
    IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

class InotifyWatch : public StoreWatch {
 public:
  InotifyWatch(int fd, int wakeRead, int wakeWrite, std::string root)
      : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite), root_(std::move(root)) {}

  ~InotifyWatch() override {
    ::close(fd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  // Watches the store and each of its folders; the reason when a watch
  // cannot be had (the watch limit, most likely).
  Error start() {
    rootWd_ = ::inotify_add_watch(fd_, root_.c_str(), kRootMask | IN_ONLYDIR);
    if (rootWd_ < 0) return errnoError("inotify_add_watch", root_, errno);
    std::vector<DirEntry> entries;
    if (Error e = listDir(root_, entries)) return e;
    for (const auto& entry : entries) {
      if (entry.kind != EntryKind::Directory) continue;
      if (Error e = addFolder(entry.name, nullptr)) return e;
    }
    return {};
  }

  StoreChanges wait() override {
    changed_.clear();
    everything_ = false;
    // Events of nothing a session is made of (another file, a folder's own
    // times) are waited past.
    while (changed_.empty() && !everything_) {
      // The first event, however long it takes; then what follows closely.
      if (!readEvents(-1)) return {};
      const auto until = std::chrono::steady_clock::now() + kWatchGather;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const int quiet = static_cast<int>(std::min(left, kWatchQuiet).count());
        if (!readEvents(quiet)) return {};
        if (timedOut_) break;
      }
    }
    StoreChanges out;
    out.everything = everything_;
    out.files.assign(changed_.begin(), changed_.end());
    return out;
  }

  void stop() override {
    if (!stopped_.exchange(true)) {
      const char byte = 1;
      [[maybe_unused]] const auto n = ::write(wakeWrite_, &byte, 1);
    }
  }

  bool polling() const override { return false; }

 private:
  // Watches the folder `name` of the store; with `found`, the session
  // files already in it are added to it (a folder that has just come).
  Error addFolder(const std::string& name, std::set<std::string>* found) {
    const std::string dir = joinPath(root_, name);
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kFolderMask | IN_ONLYDIR);
    if (wd < 0) return errnoError("inotify_add_watch", dir, errno);
    folders_[wd] = dir;
    if (found) {
      std::vector<DirEntry> entries;
      if (!listDir(dir, entries)) {
        for (const auto& e : entries) {
          if (e.kind != EntryKind::Directory && isSessionName(e.name))
            found->insert(joinPath(dir, e.name));
        }
      }
    }
    return {};
  }

  // Waits up to `timeoutMs` (-1: for ever) and reads what came. False when
  // stopped.
  bool readEvents(int timeoutMs) {
    timedOut_ = false;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMs);
    while (n < 0 && errno == EINTR) n = ::poll(fds, 2, timeoutMs);
    if (stopped_.load() || n < 0) return false;
    if (n == 0) {
      timedOut_ = true;
      return true;
    }
    alignas(inotify_event) char buf[16384];
    const ssize_t len = ::read(fd_, buf, sizeof buf);
    if (len <= 0) return true;
    for (ssize_t at = 0; at < len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      handle(*ev);
    }
    return true;
  }

  void handle(const inotify_event& ev) {
    const std::string name = ev.len > 0 ? std::string(ev.name) : std::string();
    if (ev.mask & IN_Q_OVERFLOW) {
      everything_ = true;
      return;
    }
    if (ev.wd == rootWd_) {
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        everything_ = true;
      } else if (ev.mask & IN_ISDIR) {
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
          // A folder that came: watched from now on, its files read.
          if (addFolder(name, &changed_)) everything_ = true;
        } else {
          everything_ = true;  // a folder went, with its sessions
        }
      }
      return;
    }
    if (ev.mask & IN_IGNORED) {
      folders_.erase(ev.wd);
      return;
    }
    const auto it = folders_.find(ev.wd);
    if (it == folders_.end() || (ev.mask & IN_ISDIR) || !isSessionName(name)) return;
    changed_.insert(joinPath(it->second, name));
  }

  int fd_, wakeRead_, wakeWrite_;
  std::string root_;
  int rootWd_ = -1;
  std::unordered_map<int, std::string> folders_;
  std::set<std::string> changed_;
  bool everything_ = false;
  bool timedOut_ = false;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::unique_ptr<StoreWatch> watchStore(const std::string& root, Error& why) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    why = errnoError("inotify_init1", root, errno);
    return nullptr;
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    why = errnoError("pipe2", root, errno);
    ::close(fd);
    return nullptr;
  }
  auto w = std::make_unique<InotifyWatch>(fd, wake[0], wake[1], root);
  if (Error e = w->start()) {
    why = e;
    return nullptr;
  }
  return w;
}

#else

std::unique_ptr<StoreWatch> watchStore(const std::string& root, Error& why) {
  why = Error("no file system watch on this system: " + root);
  return nullptr;
}

#endif

}  // namespace korvel::platform
