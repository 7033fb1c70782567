#pragma once
// What the content search looks for, in the raw bytes of a session file:
// each word of a query as a key of bytes that claude's JSON writer puts
// down in one known way, and the places where the word may hide from its
// key (an escape, or a character whose case folding makes the key's ASCII).
//
// Guarantee: a line (or a message text as written in its line) in which
// RawMatcher finds no candidate holds no message that matches the query
// once decoded and folded. The converse does not hold: a candidate is only
// worth decoding, unless judge() says Hit.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "history/match.h"
#include "history/record.h"

namespace korvel::history {

// What one word of the query looks like in the raw bytes of a line: the
// longest run of its characters that claude's JSON writer puts down in one
// known way. ASCII is written as itself (a quote or backslash with a
// backslash before it) and compared without regard to case; a non-ASCII
// character that has no case is written as its UTF-8 bytes, unless the line
// uses \u escapes for it. Characters with case outside ASCII end a run: the
// raw text may hold another case of them. Where a key is missing from a
// line, the line may still match when it holds an escape or a character
// whose folding makes what the key has (FoldsToASCII): such lines are
// decided by decoding.
class FoldsToASCII;

struct RawKey {
  std::string bytes;  // ASCII letters in lower case
  std::string fold;   // per byte: 0x20 where the byte is a letter (compared caselessly), else 0
  bool nonASCII = false;
  bool ascii = false;  // holds an ASCII character, which a character outside ASCII may fold to
  bool whole = false;  // the key is the whole word: finding it is finding the word
  // With `ascii`: where a text may hold what folds to the key's ASCII.
  std::shared_ptr<const FoldsToASCII> folds;
};

RawKey keyOf(std::string_view word);

// Index of the first occurrence of `k` in p[0, n), or npos.
std::size_t findKey(const char* p, std::size_t n, const RawKey& k);
// Index of the first \u escape in p[0, n) that stands for a character
// outside ASCII, or npos.
std::size_t findNonASCIIEscape(const char* p, std::size_t n);

// A query's keys, and the questions the searcher asks of raw bytes.
class RawMatcher {
 public:
  explicit RawMatcher(const Query& q);

  // The first place in p[0, n) where a line may hold a hit: the longest
  // key (the rarest, most likely), or a stand-in for it; npos when there
  // is none. With no key at all, 0: every line is worth a look.
  std::size_t nextCandidate(const char* p, std::size_t n) const;

  // Whether `line` holds every key, or a stand-in for each missing one.
  bool mayHold(std::string_view line) const;

  enum class Verdict { Hit, Miss, Unsure };
  // Whether one message text, as written in its line (`raw`, between the
  // quotes), holds every word: Hit and Miss are what decoding and folding
  // the text would find; Unsure leaves it to them. `user`: the text is a
  // user message's, in `form` (a command wrapper is no message).
  Verdict judge(std::string_view raw, bool user, UserTextForm form) const;

 private:
  bool foundIn(std::string_view raw, const RawKey& k) const;

  std::vector<RawKey> keys_;  // the longest first
  bool escapes_ = false;      // a key outside ASCII: \u escapes may stand for it
  bool wholeKeys_ = false;    // every word has a key that is the whole word
};

}  // namespace korvel::history
