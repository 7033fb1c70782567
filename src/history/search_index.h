#pragma once
// When the content search trusts a session file's index (text_index.h),
// where index files live, and when they are written, replaced or removed.
//
// Guarantee: an index is used only while it names the session file's path
// and present identity and korvel's folding version (isCurrent); an index is
// written only from a whole reading of a file that did not change while it
// was read, and only when it is at most kMaxIndexFile bytes (a session with
// more text is read whole at every search, and its old index is removed).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/text_index.h"
#include "platform/fs.h"

namespace korvel::history {

// Where korvel keeps the search's index files for the user whose home is
// `home`.
std::string searchIndexDir(const std::string& home);

// The largest index file kept: a session with more text than this is read
// whole at every search, and a worker holds no more of its texts.
inline constexpr std::size_t kMaxIndexFile = 64u << 20;

// Makes the index directory, for its owner only (the index holds what the
// sessions say): false when it cannot be made.
bool makeSearchIndexDir(const std::string& dir);

// The index file of the session file at `sessionPath` in `dir`.
std::string indexFileOf(const std::string& dir, const std::string& sessionPath);

// Whether an index made from `source` holds what the file at `path`, as
// `id` tells, says now, folded as korvel folds.
bool isCurrent(const TextIndexSource& source, std::string_view path, const platform::FileIdentity& id);

// Whether the index file names `path` as `id` tells and ends as a whole
// index does, from its first bytes and its last alone (read into
// `scratch`); nothing when they cannot tell (a read error, a path longer
// than the bytes read, a head that is not an index's), and the whole file
// has to.
std::optional<bool> headSaysCurrent(const std::string& path, const std::string& indexFile,
                                    const platform::FileIdentity& id, std::string& scratch);

// The largest index file read: what the writer can leave (kMaxIndexFile
// and the count and end mark after the last text). A larger file in the
// index's place is not korvel's index, and none of it is read.
inline constexpr std::size_t kMaxIndexFileBytes = kMaxIndexFile + 64;

// Reads the whole index file into `bytes`, in pieces of a few hundred
// kilobytes, `stop` (if any) looked at between them: false when it cannot
// be read, is larger than kMaxIndexFileBytes, changes size while it is
// read, or `stop` is set. Never holds more than the file's size.
bool readIndexFile(const std::string& indexFile, std::string& bytes,
                   const std::atomic<bool>* stop = nullptr);

// Whether a text of an index current for a file as `id` tells can be
// used: its line lies inside the file and is no longer than the longest
// line read (nothing else is ever read back or held for it).
bool textFits(const IndexedText& text, const platform::FileIdentity& id);

// Reads the whole index file into `bytes` (readIndexFile) and goes through
// its texts, holding none: false unless it is a whole index, current for
// `path` as `id` tells, and every text fits (textFits).
bool readCurrentIndex(const std::string& path, const std::string& indexFile,
                      const platform::FileIdentity& id, std::string& bytes,
                      const std::atomic<bool>* stop = nullptr);

// The free space the index leaves on its file system: 5% of it, at least
// kMinIndexReserve and at most kMaxIndexReserve. The index gives way first
// (it can be made again; the summaries and the stars cannot).
inline constexpr std::uint64_t kMinIndexReserve = 64ull << 20;
inline constexpr std::uint64_t kMaxIndexReserve = 1ull << 30;
std::uint64_t indexReserve(const platform::DiskSpace& space);

// Whether writing `size` bytes of index to `indexFile` leaves the reserve
// free. When it does not, the index stops growing and says so, once
// (postNotice), until there is room again.
bool roomForIndex(const std::string& indexFile, std::size_t size);

// After a whole reading of a session file: writes `index` (the finished
// bytes) when the file did not change while it was read (`unchanged`) and
// there is room for it (roomForIndex);
// with no index (the file had more text than an index may hold) removes
// the old one, which would only be read and refused at every search.
void storeIndex(const std::string& indexFile, bool unchanged, std::optional<std::string_view> index);

// Removes the index files in `dir` of sessions whose files are not in
// `kept` (paths): their sessions are gone.
void pruneSearchIndex(const std::string& dir, const std::vector<std::string>& kept);

}  // namespace korvel::history
