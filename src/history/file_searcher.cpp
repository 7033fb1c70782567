#include "history/file_searcher.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "history/record.h"
#include "history/scanner.h"
#include "history/search_index.h"
#include "platform/fs.h"

namespace korvel::history {
namespace {

constexpr std::size_t npos = std::string_view::npos;

}  // namespace

FileSearcher::FileSearcher(const Query& q, const std::atomic<bool>& stop)
    : query_(q), stop_(stop), matcher_(q) {}

ReadOutcome FileSearcher::search(const std::string& path, std::int64_t& hits, HitLine& first) {
  hits_ = 0;
  first_ = {};
  platform::InputFile file;
  if (file.open(path)) return ReadOutcome::Unreadable;
  const ReadOutcome out =
      reader_.read(file, stop_, [this](const char* p, std::size_t n, std::uint64_t offset) {
        region(p, n, offset);
      });
  if (out != ReadOutcome::Read) return out;
  hits = hits_;
  first = first_;
  return ReadOutcome::Read;
}

ReadOutcome FileSearcher::searchIndexed(const std::string& path, const std::string& indexFile,
                                        std::int64_t& hits, HitLine& first) {
  platform::FileIdentity id;
  if (platform::fileIdentity(path, id)) return ReadOutcome::Unreadable;
  if (!fromIndex(path, indexFile, id)) {
    bool unchanged = false;
    const ReadOutcome out = readWhole(path, id, indexFile, unchanged);
    if (out != ReadOutcome::Read) return out;
  }
  hits = hits_;
  first = first_;
  return ReadOutcome::Read;
}

ReadOutcome FileSearcher::refresh(const std::string& path, const std::string& indexFile,
                                  const StoredFacts* known, StoredFacts& facts) {
  facts = {};
  platform::FileIdentity id;
  if (platform::fileIdentity(path, id)) return ReadOutcome::Unreadable;
  if (known != nullptr && known->identity == id) {
    // Its head and end tell, or failing that the whole index.
    const std::optional<bool> current = headSaysCurrent(path, indexFile, id, lineBuf_);
    if (current ? *current : readCurrentIndex(path, indexFile, id, indexBytes_, &stop_)) {
      facts = *known;
      return ReadOutcome::Read;
    }
  }
  SessionFacts found;
  facts_ = &found;
  usage_.reset();
  bool unchanged = false;
  const ReadOutcome out = readWhole(path, id, indexFile, unchanged);
  facts_ = nullptr;
  found.usage = usage_.finish();
  if (out == ReadOutcome::Read && unchanged) facts = {id, std::move(found)};
  return out;
}

ReadOutcome FileSearcher::facts(const std::string& path, const StoredFacts* known, StoredFacts& facts) {
  facts = {};
  platform::FileIdentity id;
  if (platform::fileIdentity(path, id)) return ReadOutcome::Unreadable;
  if (known != nullptr && known->identity == id) {
    facts = *known;
    return ReadOutcome::Read;
  }
  platform::InputFile file;
  if (file.open(path)) return ReadOutcome::Unreadable;
  SessionFacts found;
  facts_ = &found;
  usage_.reset();
  const ReadOutcome out = reader_.read(file, stop_, [this](const char* p, std::size_t n, std::uint64_t) {
    for (std::size_t pos = 0; pos < n;) {
      const void* e = std::memchr(p + pos, '\n', n - pos);
      const std::size_t end = e == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(e) - p);
      std::string_view line(p + pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      bool user = false;
      tally(line, false, user);
      pos = end + 1;
    }
  });
  facts_ = nullptr;
  found.usage = usage_.finish();
  if (out != ReadOutcome::Read) return out;
  platform::FileIdentity after;
  if (!platform::fileIdentity(path, after) && after == id) facts = {id, std::move(found)};
  return out;
}

// Reads the file whole, every text into its index (and matched), and
// stores the index; `unchanged`: the file was `id` still at the end.
ReadOutcome FileSearcher::readWhole(const std::string& path, const platform::FileIdentity& id,
                                    const std::string& indexFile, bool& unchanged) {
  hits_ = 0;
  first_ = {};
  platform::InputFile file;
  if (file.open(path)) return ReadOutcome::Unreadable;
  writer_.start({path, id, foldingVersion()});
  indexing_ = true;
  const ReadOutcome out = reader_.read(
      file, stop_, [this](const char* p, std::size_t n, std::uint64_t offset) { indexRegion(p, n, offset); });
  if (out != ReadOutcome::Read) return out;
  platform::FileIdentity after;
  unchanged = !platform::fileIdentity(path, after) && after == id;
  storeIndex(indexFile, unchanged, indexing_ ? std::optional<std::string_view>(writer_.finish()) : std::nullopt);
  return ReadOutcome::Read;
}

// Counts one line into the facts of the file being read whole. With
// `texts` (the index being made), an assistant record's reply parts and its
// texts are skimmed in one pass: true when they were, texts_ and `user`
// then holding what the glance finds.
bool FileSearcher::tally(std::string_view line, bool texts, bool& user) {
  const LineFacts f = classifyLine(line);
  if (!countsForSession(f)) return false;
  tallyLine(line, f, firstTime_, facts_->EndTime, facts_->MsgCount, timeBuf_);
  if (!countUsage_) return false;
  if (texts && f.assistant && reply_.read(line, parts_, texts_, user)) {
    usage_.line(line, f, parts_);
    return true;
  }
  usage_.line(line, f);
  return false;
}

// Counts the hits of `path` from its index file, when that is current;
// false leaves the file to be read (so does a stop: the reading then stops
// at once). Nothing the index
// states is trusted before it is checked: a text's line must lie inside the
// file and be no longer than a line the reader hands on.
bool FileSearcher::fromIndex(const std::string& path, const std::string& indexFile,
                             const platform::FileIdentity& id) {
  static constexpr std::size_t kStopEvery = 256u << 10;
  hits_ = 0;
  first_ = {};
  if (!readIndexFile(indexFile, indexBytes_, &stop_)) return false;
  TextIndexReader in;
  TextIndexSource source;
  if (!in.open(indexBytes_, source) || !isCurrent(source, path, id)) return false;
  IndexedText t;
  std::size_t nextLook = kStopEvery;
  while (in.next(t)) {
    if (!textFits(t, id)) return false;
    if (matchesFolded(t.folded, query_) && hits_++ == 0) first_ = {t.lineOffset, t.lineBytes};
    if (in.consumed() >= nextLook) {
      if (stop_.load(std::memory_order_relaxed)) return false;
      nextLook = in.consumed() + kStopEvery;
    }
  }
  return in.complete();
}

// Calls each(text) with every user or assistant text of `line`, as
// decoding finds them, until it returns false. The glance passes over the
// lines without such texts (tool output, metadata); a line with texts is
// read checked and its texts unescaped, or decoded where that reading
// gives up.
template <typename Each>
void FileSearcher::eachText(std::string_view line, Each&& each) {
  bool user = false;
  if (line.empty()) return;
  const bool glanced = glance_.read(line, texts_, user);
  eachGlancedText(line, glanced, user, each);
}

// eachText with the glance's reading done: `glanced` whether it did not
// give up, texts_ and `user` what it found.
template <typename Each>
void FileSearcher::eachGlancedText(std::string_view line, bool glanced, bool user, Each&& each) {
  if (glanced && texts_.empty()) return;
  if (check_.read(line, texts_, user)) {
    for (const SkimText& t : texts_) {
      text_.clear();
      appendUnescaped(t.raw, text_);
      if (user && isCommandWrapper(text_, t.form)) continue;
      if (!each(std::string_view(text_))) return;
    }
    return;
  }
  if (!matchType(line, "user") && !matchType(line, "assistant")) return;
  const DecodedLine d = decodeLine(line);
  for (const Entry& e : d.entries) {
    if ((e.kind == EntryKind::User || e.kind == EntryKind::Assistant) && !each(std::string_view(e.text))) {
      return;
    }
  }
}

bool FileSearcher::hitText(const std::string& path, const HitLine& at, std::string& text) {
  if (at.bytes == 0 || at.bytes > BlockReader::kMaxLine) return false;
  platform::InputFile file;
  if (file.open(path)) return false;
  std::string& line = lineBuf_;
  line.resize(at.bytes);
  if (!readExactly(file, at.offset, line.data(), line.size())) return false;
  bool found = false;
  eachText(line, [&](std::string_view t) {
    if (!matchesFolded(foldCase(t), query_)) return true;
    text = t;
    found = true;
    return false;
  });
  return found;
}

// Complete lines to index, the first at `offset` in the file.
void FileSearcher::indexRegion(const char* p, std::size_t n, std::uint64_t offset) {
  for (std::size_t pos = 0; pos < n;) {
    const void* e = std::memchr(p + pos, '\n', n - pos);
    const std::size_t end =
        e == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(e) - p);
    std::string_view line(p + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool user = false;
    if (facts_ != nullptr && tally(line, true, user)) {
      indexGlancedLine(line, offset + pos, user);
    } else {
      indexLine(line, offset + pos);
    }
    pos = end + 1;
  }
}

// Every user or assistant text of one line into the index, each matched
// on the way.
void FileSearcher::indexLine(std::string_view line, std::uint64_t offset) {
  const auto lineBytes = static_cast<std::uint32_t>(line.size());
  eachText(line, [&](std::string_view text) {
    addText(text, offset, lineBytes);
    return true;
  });
}

// indexLine for a line the glance has read (texts_, `user`).
void FileSearcher::indexGlancedLine(std::string_view line, std::uint64_t offset, bool user) {
  const auto lineBytes = static_cast<std::uint32_t>(line.size());
  eachGlancedText(line, true, user, [&](std::string_view text) {
    addText(text, offset, lineBytes);
    return true;
  });
}

void FileSearcher::addText(std::string_view text, std::uint64_t offset, std::uint32_t lineBytes) {
  if (text.empty()) return;  // matches no query
  folded_ = foldCase(text);
  if (folded_.empty()) return;
  if (indexing_) {
    writer_.add(offset, lineBytes, folded_);
    if (writer_.size() > kMaxIndexFile) {
      indexing_ = false;
      writer_.clear();
    }
  }
  if (!query_.empty() && matchesFolded(folded_, query_) && hits_++ == 0) first_ = {offset, lineBytes};
}

// Complete lines, each ended by '\n' but perhaps the last.
void FileSearcher::region(const char* p, std::size_t n, std::uint64_t offset) {
  std::size_t pos = 0;
  while (pos < n) {
    std::size_t at = matcher_.nextCandidate(p + pos, n - pos);
    if (at == npos) return;
    at += pos;
    const std::size_t lineStart = afterLastLineEnd(p, pos, at);
    const void* e = std::memchr(p + at, '\n', n - at);
    const std::size_t lineEnd = e == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(e) - p);
    std::string_view line(p + lineStart, lineEnd - lineStart);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    look(line, offset + lineStart);
    pos = lineEnd + 1;
  }
}

// A line that may hold a hit: every key in its bytes (a key outside
// ASCII may be written escaped, one with ASCII may be folded from a
// character outside ASCII), a message record, then its decoded messages
// matched.
void FileSearcher::look(std::string_view line, std::uint64_t offset) {
  if (!matcher_.mayHold(line)) return;
  const std::int64_t before = hits_;
  // The skim tells the record's type on the way; only a line it gives up
  // on is looked at for its type before it is decoded.
  if (!skimmed(line) && (matchType(line, "user") || matchType(line, "assistant"))) {
    const DecodedLine d = decodeLine(line);
    for (const Entry& e : d.entries) {
      if (e.kind != EntryKind::User && e.kind != EntryKind::Assistant) continue;
      folded_ = foldCase(e.text);
      if (matchesFolded(folded_, query_)) ++hits_;
    }
  }
  if (before == 0 && hits_ > 0) first_ = {offset, static_cast<std::uint32_t>(line.size())};
}

// Counts the line's hits from its raw texts when every text can be
// decided that way; false leaves the line to decoding.
bool FileSearcher::skimmed(std::string_view line) {
  bool user = false;
  if (!glance_.read(line, texts_, user)) return false;
  std::int64_t hits = 0;
  for (const auto& t : texts_) {
    switch (matcher_.judge(t.raw, user, t.form)) {
      case RawMatcher::Verdict::Hit:
        ++hits;
        break;
      case RawMatcher::Verdict::Miss:
        break;
      case RawMatcher::Verdict::Unsure:
        return false;
    }
  }
  if (hits == 0) return true;  // final, whatever the rest of the line holds
  // Hits count only on a line that decoding reads: the same texts again,
  // with the whole line checked.
  if (!check_.read(line, texts_, user)) return false;
  hits_ += hits;
  return true;
}

}  // namespace korvel::history
