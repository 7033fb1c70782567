#pragma once
// How the content search reads one session file: the raw bytes through the
// matcher (search_matcher.h), the lines it points at through the skim
// (json_skim.h) or decoding, or the file's index (search_index.h) in their
// place; and the whole reading that makes an index.
//
// Guarantee: the hits counted, and the line of the first hit message, are
// what decoding every user or assistant record of the file (decodeLine) and
// matching its folded texts would give, lines over BlockReader::kMaxLine
// (16 MiB) left out; the same through a current index as through the file.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "history/json_skim.h"
#include "history/match.h"
#include "history/reply_skim.h"
#include "history/search_matcher.h"
#include "history/search_reader.h"
#include "history/session_facts.h"
#include "history/text_index.h"
#include "history/usage.h"

namespace korvel::history {

// Where a file's first hit message is: its line's offset in the file and
// its length (the line ending left out).
struct HitLine {
  std::uint64_t offset = 0;
  std::uint32_t bytes = 0;
  friend bool operator==(const HitLine&, const HitLine&) = default;
};

// One worker's reading of files: its buffers live as long as the worker.
class FileSearcher {
 public:
  // `q` and `stop` outlive the searcher; `stop` ends a reading between
  // blocks (Stopped).
  FileSearcher(const Query& q, const std::atomic<bool>& stop);

  // Searches `path` through its raw bytes; `hits` and `first` (the first
  // hit message's line) are set when it returns Read.
  ReadOutcome search(const std::string& path, std::int64_t& hits, HitLine& first);

  // Searches `path` through its index file `indexFile` when that is
  // current; otherwise reads the file, making its index on the way, and
  // writes the index when the file did not change while it was read.
  ReadOutcome searchIndexed(const std::string& path, const std::string& indexFile, std::int64_t& hits,
                            HitLine& first);

  // The first text on the line `at` of `path` that matches the query,
  // decoded (not folded); false when that line holds none (the file is no
  // longer what was searched) or cannot be read.
  bool hitText(const std::string& path, const HitLine& at, std::string& text);

  // Makes the index of `path` current and finds the file's facts: nothing
  // is read when the index is current (its head and end tell, or the whole
  // index where they cannot) and `known` holds for the file as it is; else
  // the file is read whole. `facts` is set when it returns Read, unless
  // the file changed while it was read (then its identity is left unset).
  ReadOutcome refresh(const std::string& path, const std::string& indexFile, const StoredFacts* known,
                      StoredFacts& facts);
  // The facts of a file that has no index of its own (a sub-agent's
  // transcript): `known` when it holds for the file as it is, else the file
  // read whole.
  ReadOutcome facts(const std::string& path, const StoredFacts* known, StoredFacts& facts);

  // Whether the facts found include the tokens used (on by default; off
  // only to measure what counting them costs).
  void countUsage(bool on) { countUsage_ = on; }

 private:
  ReadOutcome readWhole(const std::string& path, const platform::FileIdentity& id,
                        const std::string& indexFile, bool& unchanged);
  bool tally(std::string_view line, bool texts, bool& user);
  bool fromIndex(const std::string& path, const std::string& indexFile, const platform::FileIdentity& id);
  void indexRegion(const char* p, std::size_t n, std::uint64_t offset);
  void indexLine(std::string_view line, std::uint64_t offset);
  void indexGlancedLine(std::string_view line, std::uint64_t offset, bool user);
  template <typename Each>
  void eachText(std::string_view line, Each&& each);
  template <typename Each>
  void eachGlancedText(std::string_view line, bool glanced, bool user, Each&& each);
  void addText(std::string_view text, std::uint64_t offset, std::uint32_t lineBytes);
  void region(const char* p, std::size_t n, std::uint64_t offset);
  void look(std::string_view line, std::uint64_t offset);
  bool skimmed(std::string_view line);

  const Query& query_;
  const std::atomic<bool>& stop_;
  RawMatcher matcher_;
  BlockReader reader_;
  Skim<false> glance_;
  Skim<true> check_;
  std::vector<SkimText> texts_;
  std::string folded_;
  std::string text_;
  std::string lineBuf_;
  std::int64_t hits_ = 0;
  HitLine first_;
  TextIndexWriter writer_;
  bool indexing_ = false;  // writer_ takes the texts of the file being read
  std::string indexBytes_;
  SessionFacts* facts_ = nullptr;  // counts the lines of the file being read whole
  UsageCounter usage_;
  ReplySkim reply_;
  ReplyParts parts_;
  bool countUsage_ = true;
  Instant firstTime_;
  std::string timeBuf_;
};

}  // namespace korvel::history
