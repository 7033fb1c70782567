#pragma once
// The session cache, ~/.korvel/session-cache.json: what each session file
// gave when it was last read, keyed by session ID, plus the AI summaries.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// The map read from the cache file (empty when there is no usable cache).
CacheMap loadCache(const std::string& home);
// Writes the cache file atomically; failures are logged.
void saveCache(const std::string& home, const CacheMap& sessions);

// Held around every read-modify-write of the cache file, so the scan's
// worker and the summary store on the loop never write it at once.
std::mutex& cacheFileMutex();

}  // namespace korvel::history
