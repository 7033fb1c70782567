// The store looked at in turns: every interval, each folder is listed with
// its files' times and compared with the last listing.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/watch.h"

namespace korvel::platform {

namespace {

// A name must be longer than the suffix, so a file called just ".jsonl" is not counted. Whatever
// is not a directory may match, symbolic links included.
bool isSessionFile(std::string_view name, EntryKind kind) {
  constexpr std::string_view kSuffix = ".jsonl";
  return kind != EntryKind::Directory && name.size() > kSuffix.size() &&
         name.substr(name.size() - kSuffix.size()) == kSuffix;
}

bool anyEntry(std::string_view, EntryKind) { return true; }

// File path to its modification time (sec, nsec); a file whose time could
// not be had counts with time zero.
using Listing = std::map<std::string, std::pair<std::int64_t, std::int32_t>>;

Listing listStore(const std::string& root) {
  Listing out;
  std::vector<DirEntryTime> folders;
  // A set Error means failure: a root that cannot be listed gives an empty listing, and the next
  // comparison reports its known files as removed.
  if (listDirTimes(root, folders, anyEntry)) return out;
  std::vector<DirEntryTime> files;
  for (const auto& folder : folders) {
    if (folder.kind != EntryKind::Directory) continue;
    const std::string dir = joinPath(root, folder.name);
    files.clear();
    if (listDirTimes(dir, files, isSessionFile)) continue;
    for (const auto& f : files) {
      using Time = std::pair<std::int64_t, std::int32_t>;
      out.emplace(joinPath(dir, f.name), f.hasModTime ? Time{f.modTime.sec, f.modTime.nsec} : Time{0, 0});
    }
  }
  return out;
}

class PollWatch : public StoreWatch {
 public:
  // The listing taken here is the baseline, so files already present are not reported. It reads
  // root_, which must stay declared before last_.
  PollWatch(std::string root, std::chrono::milliseconds interval)
      : root_(std::move(root)), interval_(interval), last_(listStore(root_)) {}

  StoreChanges wait() override {
    StoreChanges out;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        // Returns true as soon as stopped_ is set, false after a full interval. The lock is
        // dropped before the listing, so stop() does not wait for the disk.
        if (cv_.wait_for(lock, interval_, [&] { return stopped_; })) return {};
      }
      Listing now = listStore(root_);
      auto a = last_.begin();
      auto b = now.begin();
      // Both maps are sorted by path, so one parallel walk finds the differences. With a, b before
      // and b, c now, a is removed, c is created and b counts only if its time differs.
      while (a != last_.end() || b != now.end()) {
        if (b == now.end() || (a != last_.end() && a->first < b->first)) {
          out.files.push_back(a++->first);  // removed
        } else if (a == last_.end() || b->first < a->first) {
          out.files.push_back(b++->first);  // created
        } else {
          if (a->second != b->second) out.files.push_back(b->first);
          ++a;
          ++b;
        }
      }
      last_ = std::move(now);
      if (!out.files.empty()) return out;
    }
  }

  void stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  bool polling() const override { return true; }

 private:
  std::string root_;
  std::chrono::milliseconds interval_;
  // Used without the mutex, which guards only stopped_; this relies on wait() being called from
  // one thread at a time.
  Listing last_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<StoreWatch> pollStore(const std::string& root, std::chrono::milliseconds interval) {
  return std::make_unique<PollWatch>(root, interval);
}

}  // namespace korvel::platform
