/*
 * Keeps one index file per session file in a directory and decides when its contents may stand in
 * for the session. An index counts as current only while the path, file identity and folding
 * version recorded in it match the session's. That can be judged cheaply from the file's head and
 * end mark, or by loading the whole file and walking every text in it. Writing goes through a disk
 * space check whose notice flag is shared by all callers, and pruning removes the index files that
 * no kept session maps to.
 */
#include "history/search_index.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <unordered_set>

#include "history/match.h"
#include "history/own_files.h"
#include "history/search_reader.h"
#include "platform/paths.h"

namespace korvel::history {

std::string searchIndexDir(const std::string& home) {
  return platform::joinPath(platform::joinPath(home, ".korvel"), "search-index");
}

// makeDirs gives a value that tests true on failure, as the other platform calls here do, hence
// the negation.
bool makeSearchIndexDir(const std::string& dir) { return !platform::makeDirs(dir, 0700); }

std::string indexFileOf(const std::string& dir, const std::string& sessionPath) {
  return platform::joinPath(dir, textIndexFileName(sessionPath));
}

bool isCurrent(const TextIndexSource& source, std::string_view path, const platform::FileIdentity& id) {
  return source.path == path && source.identity == id && source.folding == foldingVersion();
}

// Three answers: true for current, false for absent, too short, or recorded for another state of
// the session, and nullopt when the file could not be opened, read or parsed, so that nothing is
// decided. The texts between head and end are not checked; readCurrentIndex does that.
std::optional<bool> headSaysCurrent(const std::string& path, const std::string& indexFile,
                                    const platform::FileIdentity& id, std::string& scratch) {
  static constexpr std::int64_t kHeadBytes = 4096;
  static constexpr std::size_t kEndBytes = kTextIndexEnd.size();
  platform::FileIdentity indexID;
  if (platform::fileIdentity(indexFile, indexID)) return false;  // none yet
  // Keeps the end mark's offset below, size minus kEndBytes, from wrapping under zero.
  if (indexID.size < static_cast<std::int64_t>(kEndBytes)) return false;
  platform::InputFile file;
  if (file.open(indexFile)) return std::nullopt;
  std::string& head = scratch;
  // A 1000-byte index is read whole here, a larger one only for its first 4096 bytes.
  head.resize(static_cast<std::size_t>(std::min(indexID.size, kHeadBytes)));
  char end[kEndBytes];
  TextIndexSource source;
  if (!readExactly(file, 0, head.data(), head.size()) ||
      !readExactly(file, static_cast<std::uint64_t>(indexID.size) - kEndBytes, end, kEndBytes) ||
      !readTextIndexSource(head, source)) {
    return std::nullopt;
  }
  return isCurrent(source, path, id) && std::string_view(end, kEndBytes) == kTextIndexEnd;
}

bool readIndexFile(const std::string& indexFile, std::string& bytes, const std::atomic<bool>* stop) {
  static constexpr std::size_t kPiece = 256u << 10;
  bytes.clear();
  platform::FileIdentity id;
  if (platform::fileIdentity(indexFile, id) || id.size < 0 ||
      static_cast<std::uint64_t>(id.size) > kMaxIndexFileBytes) {
    return false;
  }
  platform::InputFile file;
  if (file.open(indexFile)) return false;
  const auto size = static_cast<std::size_t>(id.size);
  bytes.resize(size);
  // Reads in pieces of at most 256 KiB so that a stop request is noticed between them.
  for (std::size_t got = 0; got < size;) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
    const long long n = file.read(bytes.data() + got, std::min(kPiece, size - got));
    if (n <= 0) return false;  // an error, or cut short since it was looked at
    got += static_cast<std::size_t>(n);
  }
  char more = 0;
  return file.read(&more, 1) == 0;  // not grown either
}

// Comparing with what is left after the offset avoids a sum that could overflow: in a 100-byte
// file, a line at 90 of 20 bytes fails, as 20 > 10.
bool textFits(const IndexedText& text, const platform::FileIdentity& id) {
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(id.size, 0));
  return text.lineBytes <= BlockReader::kMaxLine && text.lineOffset <= size &&
         text.lineBytes <= size - text.lineOffset;
}

// Walks all texts before accepting, so a caller never starts on an index that turns out broken
// halfway. On false, `bytes` may hold partial or rejected content.
bool readCurrentIndex(const std::string& path, const std::string& indexFile,
                      const platform::FileIdentity& id, std::string& bytes,
                      const std::atomic<bool>* stop) {
  TextIndexSource source;
  TextIndexReader in;
  if (!readIndexFile(indexFile, bytes, stop) || !in.open(bytes, source) || !isCurrent(source, path, id)) {
    return false;
  }
  for (IndexedText t; in.next(t);) {
    if (!textFits(t, id)) return false;
  }
  return in.complete();
}

// A twentieth of the disk, held between the two limits.
std::uint64_t indexReserve(const platform::DiskSpace& space) {
  return std::min(kMaxIndexReserve, std::max(kMinIndexReserve, space.total / 20));
}

bool roomForIndex(const std::string& indexFile, std::size_t size) {
  static std::atomic<bool> told{false};
  platform::DiskSpace space;
  // Where the space cannot be asked, writing is left to fail on its own.
  if (platform::diskSpace(platform::dirName(indexFile), space)) return true;
  // The sizes are unsigned, so the first test must come before the subtraction.
  const bool room = space.available >= size && space.available - size >= indexReserve(space);
  if (room) {
    // Rearms the notice: it is posted once each time space runs short, and exchange lets just one
    // of several threads post it.
    told = false;
  } else if (!told.exchange(true)) {
    postNotice(
        "search index: the disk is nearly full; the index stops growing (searches read the "
        "sessions themselves)");
  }
  return room;
}

// No index means the stored one is removed. When `unchanged` is false or room is lacking, whatever
// is stored stays as it is.
void storeIndex(const std::string& indexFile, bool unchanged, std::optional<std::string_view> index) {
  if (!index) {
    (void)platform::removeFile(indexFile);
  } else if (unchanged && roomForIndex(indexFile, index->size())) {
    // A cache: when it cannot be written, the next search reads the file.
    (void)platform::writeFileAtomic(indexFile, *index, 0600, platform::Durability::Cached);
  }
}

void pruneSearchIndex(const std::string& dir, const std::vector<std::string>& kept) {
  std::vector<platform::DirEntry> entries;
  if (platform::listDir(dir, entries)) return;
  std::unordered_set<std::string> names;
  for (const std::string& path : kept) names.insert(textIndexFileName(path));
  for (const platform::DirEntry& e : entries) {
    // The name test spares other files kept in the same directory.
    if (isTextIndexFileName(e.name) && !names.count(e.name)) {
      (void)platform::removeFile(platform::joinPath(dir, e.name));
    }
  }
}

}  // namespace korvel::history
