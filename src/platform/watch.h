#pragma once
// Watching the session store (a folder of project folders of session files)
// for files that are created, written, renamed or removed: through the
// operating system (inotify on Linux, ReadDirectoryChangesW on Windows), or
// by looking at the folders every few seconds where the system cannot
// watch them (its watch limit reached, a network file system).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace korvel::platform {

// What changed since the last look.
struct StoreChanges {
  // Session files (".jsonl") whose content, name or existence changed, as
  // joinPath(joinPath(root, folder), name); each once, in no order.
  std::vector<std::string> files;
  // Changes were lost (the system's queue overflowed) or a whole folder
  // came or went: the store is to be read again as a whole.
  bool everything = false;
};

class StoreWatch {
 public:
  virtual ~StoreWatch() = default;
  // Waits until something changed, then gathers what follows closely (the
  // writes of one message come in several pieces) and returns it all.
  // Returns nothing changed once `stop` was called. Called from one thread
  // at a time.
  virtual StoreChanges wait() = 0;
  // Ends a `wait` under way, and every later one, at once. Any thread.
  virtual void stop() = 0;
  // True when the store is looked at in turns rather than watched.
  virtual bool polling() const = 0;
};

// Watches `root` through the system. None, with the reason in `why`, when it
// cannot (no such folder, no watch to be had).
std::unique_ptr<StoreWatch> watchStore(const std::string& root, Error& why);

// Looks at `root`'s folders every `interval`, comparing the files' times
// with the last look; works wherever the folders can be listed.
std::unique_ptr<StoreWatch> pollStore(const std::string& root, std::chrono::milliseconds interval);

// How long `wait` gathers changes after the first one: until nothing came
// for kWatchQuiet, kWatchGather at most.
inline constexpr std::chrono::milliseconds kWatchQuiet{80};
inline constexpr std::chrono::milliseconds kWatchGather{300};

}  // namespace korvel::platform
