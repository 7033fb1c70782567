#pragma once
// How a content search shows a hit: a few words of the first hit message
// around its first match, with the query's words marked.
//
// Guarantee: the text is one printable line (cleanText; no control
// characters, no escape sequences), cut at character boundaries, "..."
// marking each cut; the highlights are byte ranges inside it.
#include <string>
#include <string_view>
#include <vector>

#include "history/match.h"

namespace korvel::history {

struct Snippet {
  std::string text;
  std::vector<MatchRange> highlights;  // byte ranges of the query's words inside `text`
};

// The snippet of a hit message: about 30 characters before its first match
// and 60 after, started and ended at a word break where there is one.
Snippet snippetOf(std::string_view message, const Query& q);

}  // namespace korvel::history
