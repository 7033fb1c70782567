#pragma once
// The project scan: walks ~/.claude/projects, turns session files into
// sessions (from the session cache when a file is unchanged) and groups them
// by working directory.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "history/session.h"

namespace korvel::history {

struct ScanResult {
  std::vector<ProjectPtr> projects;            // sorted by Dir, sessions newest first
  std::unordered_set<std::string> updatedIDs;  // sessions read afresh from their files
  std::string store;  // the session store it read (or looked for); empty without a home
  // For the status line: what became of a damaged cache, why it was not
  // written.
  std::vector<std::string> notices;
};

struct ScanOptions {
  // Starred sessions are kept (history/kept.h) without being asked.
  bool keepStarred = true;
};

// Where `claude` keeps its sessions, as it decides itself: "projects" in
// $CLAUDE_CONFIG_DIR when that is set and not empty, else in ".claude"
// under `home`. Every reader of the store takes it from here.
std::string sessionStorePath(const std::string& home);

// How far a running scan has come, for another thread to poll: `total` is
// set once the store is listed (every session file found), `done` counts the
// files settled so far (those the cache answers at once, then each file as
// it has been read). Both stay 0 until the listing is done.
//
// `firstPart`, when set, makes the scan staged: when many files miss the
// cache (a first start, a cache set aside), the newest kFirstPartSessions
// files by modification time are read before the rest, and their sessions
// (copies, grouped and sorted as the whole result is) handed to it on the
// scan's thread, so that the newest sessions can be shown while the rest of
// the store is read. It is called at most once, before the scan ends.
struct ScanProgress {
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> total{0};
  std::function<void(std::vector<ProjectPtr>)> firstPart;
};

// The first part of a staged scan: enough for the recent list's first
// screen on any terminal.
inline constexpr std::size_t kFirstPartSessions = 100;
// A scan is staged when at least this many files must be read.
inline constexpr std::size_t kStagedScanFiles = 400;

// Scans the store of the current user (sessionStorePath of $HOME), keeping
// the session cache under $HOME. Never fails: an unreadable store
// gives an empty result. `progress`, when given, is kept up to date.
//
// Kept sessions: a kept session's copy is made again when its file is newer
// (and a starred session's made, with `keepStarred`); a kept session whose
// file is gone is read from its plain copy (Session::KeptOnly). A damaged
// copy is told in the notices and its session left out.
ScanResult scanAllProjects(ScanProgress* progress = nullptr, const ScanOptions& opts = {});

// The same for the store (sessionStorePath) and the cache of `home`.
ScanResult scanProjects(const std::string& home, ScanProgress* progress = nullptr,
                        const ScanOptions& opts = {});

// Directory key (Cwd with forward slashes) to its project.
using DirMap = std::unordered_map<std::string, ProjectPtr>;

// Files `s` under its directory key, creating the project on first use.
void addSessionToDir(DirMap& dirMap, const SessionPtr& s);

// The projects of `dirMap` sorted by Dir (bytes), each one's sessions by
// StartTime, later first, sessions without a start time last.
std::vector<ProjectPtr> sortedProjects(const DirMap& dirMap);

// Forgets which files gave no session (they are read again at the next
// scan), as at korvel's start. For benchmarks and tests.
void forgetFilesWithoutSession();

// Seam for tests: called by a scan after it has read the store and before it
// takes the cache lock to write the cache back. Empty: nothing is called.
void setScanBeforeWriteHookForTesting(std::function<void()> hook);

}  // namespace korvel::history
