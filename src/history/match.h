#pragma once
// Word matching for finding sessions: a query is a list of words, and a text
// matches when every word occurs in it, ignoring case by Unicode full case
// folding ("É" finds "é", "Σ" finds "ς", "STRASSE" finds "straße"). Words
// are found anywhere, not only at word starts, so CJK text needs no breaks.
// No normalisation is applied: a precomposed "é" and "e" + U+0301 differ.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::history {

// `s` case-folded. Bytes that are not valid UTF-8 pass through unchanged.
std::string foldCase(std::string_view s);
// The same, appended to `out`.
void appendFolded(std::string_view s, std::string& out);
// The version of Unicode whose case folding foldCase follows ("15.1.0"):
// texts folded under another may fold a few characters differently.
std::string_view foldingVersion();

// A query: its words, split at Unicode white space, each case-folded; no
// empty words.
struct Query {
  std::vector<std::string> words;
  bool empty() const { return words.empty(); }
};

Query parseQuery(std::string_view text);

// The first occurrence of `word` in `text` at or after `from`; npos when
// there is none. It looks first for the word's least common byte (by a fixed
// guess of how often each byte occurs in text), not its first: in CJK text
// the first byte is a lead byte that thousands of characters share, in
// English text often a common letter. An empty word is found at `from`.
std::size_t findWord(std::string_view text, std::string_view word, std::size_t from = 0);

// Every word of `q` occurs in `folded`, a text already passed through
// foldCase. True for an empty query.
bool matchesFolded(std::string_view folded, const Query& q);

// A byte range [begin, end) of a text.
struct MatchRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const MatchRange&, const MatchRange&) = default;
};

// The byte ranges of `text` (not folded) covered by an occurrence of any
// word of `q`, sorted and merged where they touch or overlap. Each range
// starts and ends on a code point boundary of `text`; an occurrence that
// covers only part of a code point's folding (the first "s" of "ß")
// covers the whole code point.
std::vector<MatchRange> matchRanges(std::string_view text, const Query& q);

}  // namespace korvel::history
