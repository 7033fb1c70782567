#pragma once
// The session cache, ~/.korvel/session-cache.json: what each session file
// gave when it was last read, keyed by session ID, plus the AI summaries.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "history/own_files.h"
#include "history/session.h"

namespace korvel::history {

inline constexpr int kCacheVersion = 2;

// A session's record as the cache holds it, keyed by its ID elsewhere.
struct CacheEntry : SessionRecord {
  Instant ModTime;  // of the session file when the entry was made
  // The file writes "completed" and "pending" as null until a summary set
  // them; these keep which of the two were lists (possibly empty) so an
  // entry is written back as it was read.
  bool CompletedSet = false;
  bool PendingSet = false;

  Session ToSession(const std::string& id) const;
  // Equal when the file would hold the same text for both (times compared
  // with their offsets).
  friend bool operator==(const CacheEntry& a, const CacheEntry& b);
};

// Session ID to entry. The file lists the entries in byte order of their IDs.
using CacheMap = std::unordered_map<std::string, CacheEntry>;

CacheEntry cacheEntryFrom(const Session& s, const Instant& modTime);

std::string cachePath(const std::string& home);

// The cache's sessions decoded from the file's bytes; false (and `out`
// empty) when the bytes are not a usable version-2 cache.
bool decodeCache(std::string_view bytes, CacheMap& out);
// The same decoding done through the general JSON library's document model:
// slower, kept as the reference the decoder is fuzzed against. Where keys
// repeat, the library keeps only the last value while decodeCache (like a
// streaming decoder) also checks the earlier ones, so decodeCache may refuse
// what this accepts; it never accepts what this refuses, and when both
// accept, the maps are equal.
bool decodeCacheWithLibrary(std::string_view bytes, CacheMap& out);
// The compact JSON text of a version-2 cache. Entries whose times cannot be
// written (years outside 0..9999) are left out.
std::string encodeCache(const CacheMap& sessions);

// What could be read of the cache's bytes, entry by entry: Good when the
// bytes are a usable version-2 cache; Damaged when they are not (cut short,
// a value of the wrong kind, another document, another version), with every
// entry that could still be read in `out`; Newer for a higher version, its
// entries read as far as they are this version's.
Found salvageCache(std::string_view bytes, CacheMap& out);

// The cache file as it is now, with what could be read of it.
struct CacheRead {
  CacheMap sessions;
  Found found = Found::Missing;
  std::string problem;  // Unreadable: why
};
CacheRead readCache(const std::string& home);

// The map read from the cache file: what could be read of it.
CacheMap loadCache(const std::string& home);

// One change of the cache file under its lock (see own_files.h): `change`
// gets the map as the file holds it now and edits it; it returns false when
// nothing is to be written. A damaged file is set aside first, a newer
// korvel's is not written.
OwnWrite updateCache(const std::string& home, const std::function<bool(CacheMap&)>& change);

// Replaces the whole cache with `sessions` (updateCache); failures are logged.
OwnWrite saveCache(const std::string& home, const CacheMap& sessions);

// Removes the entries of `cache` whose session file is gone: entries whose
// ID is not in `listed` (the session files a scan found) and whose file
// path names no file. Entries without a path are kept. The number removed.
std::size_t dropEntriesOfGoneFiles(CacheMap& cache, const std::unordered_set<std::string>& listed);

// Held around every read-modify-write of the cache file, so the scan's
// worker and the summary store on the loop never write it at once.
std::mutex& cacheFileMutex();

}  // namespace korvel::history
