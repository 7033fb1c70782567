/*
 * Moves sessions with their side files to the trash and brings them back. trashSessions turns away
 * recently changed sessions, moves the paths of the others and then takes their cache entries out
 * in a single update. Each DeletedSession it returns carries the trashed items and the cache
 * entry, which is what restoreSessions needs to undo the work. Both lock cacheFileMutex for the
 * cache update, so a caller must not already hold it. The single-session functions are batches of
 * one.
 */
#include "history/deletion.h"

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "history/scan.h"
#include "history/search_index.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace korvel::history {

std::string claudeConfigDir(const std::string& home) {
  return platform::dirName(sessionStorePath(home));
}

// Lists only paths that exist at the time of the call, the session file first, so an empty result
// means nothing is left to move.
std::vector<std::string> sessionPaths(const std::string& configDir, const std::string& id,
                                      const std::string& file) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& p) {
    if (platform::fileExists(p)) out.push_back(p);
  };
  add(file);
  constexpr std::string_view kExt = ".jsonl";
  // The directory beside the file shares its name without the extension: /p/ab12.jsonl leads to
  // /p/ab12. The size test keeps a bare ".jsonl" from yielding an empty path.
  if (file.size() > kExt.size() && file.ends_with(kExt))
    add(file.substr(0, file.size() - kExt.size()));
  // An empty ID must stop here: every to-do name starts with the empty string, so all sessions'
  // lists would be taken.
  if (id.empty() || configDir.empty()) return out;
  // To-do lists are named "<session>-agent-<agent>.json".
  const std::string todos = platform::joinPath(configDir, "todos");
  std::vector<platform::DirEntry> entries;
  if (!platform::listDir(todos, entries)) {
    for (const auto& e : entries)
      if (e.name.starts_with(id)) out.push_back(platform::joinPath(todos, e.name));
  }
  add(platform::joinPath(platform::joinPath(configDir, "file-history"), id));
  add(platform::joinPath(platform::joinPath(configDir, "session-env"), id));
  add(platform::joinPath(platform::joinPath(configDir, "debug"), id + ".txt"));
  return out;
}

std::int64_t pathBytes(const std::string& path) {
  std::vector<platform::DirEntry> entries;
  // listDir failing is taken to mean that the path is not a directory, so its own size is used.
  // Sizes that cannot be read count as 0, as do entries that are neither file nor directory.
  if (platform::listDir(path, entries)) {
    platform::FileIdentity id;
    return platform::fileIdentity(path, id) ? 0 : std::max<std::int64_t>(0, id.size);
  }
  std::int64_t total = 0;
  for (const auto& e : entries) {
    const std::string p = platform::joinPath(path, e.name);
    if (e.kind == platform::EntryKind::Directory) {
      total += pathBytes(p);
    } else if (e.kind == platform::EntryKind::File) {
      platform::FileIdentity id;
      if (!platform::fileIdentity(p, id)) total += std::max<std::int64_t>(0, id.size);
    }
  }
  return total;
}

// An empty result means no objection. That includes a file whose time cannot be read, which is
// left for trashPaths to deal with.
std::string recentChangeReason(const std::string& file, std::int64_t nowSec) {
  platform::FileTime mt;
  if (platform::modTime(file, mt)) return {};
  const std::int64_t age = nowSec - mt.sec;
  if (age >= kRecentChangeSeconds) return {};
  // A modification time in the future gives a negative age, which is raised to 0 and reported as
  // under a minute. Division rounds down, so 150 seconds would read as 2 min.
  const std::int64_t minutes = std::max<std::int64_t>(0, age) / 60;
  return minutes == 0 ? "changed less than a minute ago: it may be open in claude"
                      : fmt::format("changed {} min ago: it may be open in claude", minutes);
}

namespace {

// Moves the session's paths; on a failure puts back what was moved.
Error trashPaths(const std::string& configDir, const Session& s, DeletedSession& out) {
  const std::vector<std::string> paths = sessionPaths(configDir, s.ID, s.FilePath);
  if (paths.empty()) return Error("its file is gone");
  // Added up before the first move, because afterwards the paths no longer lead to the files.
  for (const auto& p : paths) out.bytes += pathBytes(p);
  for (const auto& p : paths) {
    platform::TrashedItem item;
    if (Error e = platform::moveToTrash(p, item)) {
      // Undone in reverse order. Failures to restore are ignored so that the caller gets the error
      // that stopped the move.
      for (auto it = out.items.rbegin(); it != out.items.rend(); ++it)
        (void)platform::restoreFromTrash(*it);
      out.items.clear();
      return e;
    }
    out.items.push_back(std::move(item));
  }
  return {};
}

}  // namespace

// Each session succeeds or fails alone: a failure is recorded as "title: reason" and the loop goes
// on.
TrashBatch trashSessions(const std::string& home, const std::vector<SessionPtr>& sessions,
                         std::int64_t nowSec, TrashProgress* progress) {
  TrashBatch batch;
  if (progress) progress->total = static_cast<std::int64_t>(sessions.size());
  const std::string configDir = claudeConfigDir(home);
  const std::string indexDir = searchIndexDir(home);
  for (const auto& s : sessions) {
    const std::string title = s->DisplayTitle();
    if (std::string why = recentChangeReason(s->FilePath, nowSec); !why.empty()) {
      batch.failures.push_back(title + ": " + why);
    } else {
      DeletedSession d;
      d.id = s->ID;
      d.title = title;
      if (Error e = trashPaths(configDir, *s, d)) {
        batch.failures.push_back(title + ": " + e.message());
      } else {
        (void)platform::removeFile(indexFileOf(indexDir, s->FilePath));
        batch.bytes += d.bytes;
        batch.deleted.push_back(std::move(d));
      }
    }
    // Counts refused and failed sessions as well, so `done` rises by the full total over the loop.
    if (progress) ++progress->done;
  }
  if (batch.deleted.empty()) return batch;
  // korvel's cache entries go too, in one writing of the cache; each is
  // kept to be put back.
  std::lock_guard lock(cacheFileMutex());
  (void)updateCache(home, [&](CacheMap& cache) {
    bool changed = false;
    for (auto& d : batch.deleted) {
      auto it = cache.find(d.id);
      if (it == cache.end()) continue;
      // Taken out before the erase, which destroys the entry. If no entry is found, `changed`
      // stays false and the cache is not rewritten.
      d.cacheEntry = std::move(it->second);
      cache.erase(it);
      changed = true;
    }
    return changed;
  });
  return batch;
}

TrashBatch restoreSessions(const std::string& home, const std::vector<DeletedSession>& sessions,
                           TrashProgress* progress) {
  TrashBatch batch;
  if (progress) progress->total = static_cast<std::int64_t>(sessions.size());
  for (const auto& d : sessions) {
    Error first;
    // Goes on after a failure so that as much as possible comes back, but reports only the first
    // error. A session restored in part counts as failed and does not get its cache entry back.
    for (const auto& item : d.items) {
      Error e = platform::restoreFromTrash(item);
      if (e && !first) first = e;
    }
    if (first) {
      batch.failures.push_back(d.title + ": " + first.message());
    } else {
      batch.bytes += d.bytes;
      // In this batch `deleted` lists the sessions that were restored.
      batch.deleted.push_back(d);
    }
    if (progress) ++progress->done;
  }
  std::lock_guard lock(cacheFileMutex());
  (void)updateCache(home, [&](CacheMap& cache) {
    bool changed = false;
    for (const auto& d : batch.deleted) {
      if (!d.cacheEntry) continue;
      // emplace leaves an existing entry alone, so one added to the cache since the deletion wins
      // over the saved copy and does not count as a change.
      changed |= cache.emplace(d.id, *d.cacheEntry).second;
    }
    return changed;
  });
  return batch;
}

Error trashSession(const std::string& home, const Session& s, std::int64_t nowSec,
                   DeletedSession& out) {
  TrashBatch b = trashSessions(home, {std::make_shared<Session>(s)}, nowSec);
  if (!b.failures.empty()) return Error(b.failures.front());
  // A batch of one ends up either in `failures` or in `deleted`, so with no failure front() is
  // there to take.
  out = std::move(b.deleted.front());
  return {};
}

Error restoreSession(const std::string& home, const DeletedSession& d) {
  TrashBatch b = restoreSessions(home, {d});
  if (!b.failures.empty()) return Error(b.failures.front());
  return {};
}

}  // namespace korvel::history
