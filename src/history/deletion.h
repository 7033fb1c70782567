#pragma once
// Deleting sessions: everything of a session is moved to the desktop's
// trash (never unlinked) and can be put back while korvel runs.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history/cache.h"
#include "history/session.h"
#include "platform/error.h"
#include "platform/trash.h"

namespace korvel::history {

// A session whose file changed less than this long ago may be open in
// `claude`: it is not deleted.
inline constexpr std::int64_t kRecentChangeSeconds = 10 * 60;

// `claude`'s configuration directory: $CLAUDE_CONFIG_DIR when set and not
// empty, else ~/.claude (the folder that holds the session store).
std::string claudeConfigDir(const std::string& home);

// The paths that belong to session `id` whose file is `file`, those present:
// the file, the folder of the same name beside it (sub-agent transcripts,
// tool results), and `claude`'s own files named by the ID in `configDir`
// (to-do lists, file history, session environment, debug log).
std::vector<std::string> sessionPaths(const std::string& configDir, const std::string& id,
                                      const std::string& file);

// Bytes of a file, or of everything under a folder (links not followed).
std::int64_t pathBytes(const std::string& path);

// What deleting one session moved and took away, to put it back.
struct DeletedSession {
  std::string id;
  std::string title;
  std::vector<platform::TrashedItem> items;
  std::optional<CacheEntry> cacheEntry;  // korvel's cache entry as it was
  std::int64_t bytes = 0;
};

// Why `file` must not be deleted now (it changed within
// kRecentChangeSeconds of `nowSec`); empty when it may be.
std::string recentChangeReason(const std::string& file, std::int64_t nowSec);

// Moves session `s` to the trash: its paths, its entry of the session cache
// and its search index file of korvel's under `home`. A failure part way
// puts back what was moved. The star is the caller's to drop.
Error trashSession(const std::string& home, const Session& s, std::int64_t nowSec,
                   DeletedSession& out);

// Puts a deleted session back: its paths, then its cache entry (when the
// cache has none for it meanwhile). Every path is tried; the first failure
// is returned.
Error restoreSession(const std::string& home, const DeletedSession& d);

// How far a run over many sessions has come, for another thread to poll.
struct TrashProgress {
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> total{0};
};

// The outcome of trashing or restoring several sessions.
struct TrashBatch {
  std::vector<DeletedSession> deleted;  // moved (trashing) or put back (restoring)
  std::vector<std::string> failures;    // one text per session that failed
  std::int64_t bytes = 0;               // of `deleted`
};

TrashBatch trashSessions(const std::string& home, const std::vector<SessionPtr>& sessions,
                         std::int64_t nowSec, TrashProgress* progress = nullptr);
TrashBatch restoreSessions(const std::string& home, const std::vector<DeletedSession>& sessions,
                           TrashProgress* progress = nullptr);

}  // namespace korvel::history
