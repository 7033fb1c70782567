#include "history/snippet.h"

#include "history/session.h"
#include "platform/utf8.h"
#include "tui/width.h"

namespace korvel::history {
namespace {

// The text as one printable line: line breaks and tabs as single spaces,
// escape sequences and other control characters left out.
std::string oneLine(std::string_view text) { return tui::printable(cleanText(text)); }

// Code points kept around the first match in a snippet.
constexpr int kBefore = 30;
constexpr int kAfter = 60;

std::size_t backRunes(std::string_view s, std::size_t i, int n) {
  while (n-- > 0 && i > 0) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  }
  return i;
}

std::size_t forwardRunes(std::string_view s, std::size_t i, int n) {
  while (n-- > 0 && i < s.size()) utf8::decode(s, i);
  return i;
}

}  // namespace

Snippet snippetOf(std::string_view message, const Query& q) {
  Snippet hit;
  const std::string line = oneLine(message);
  const std::vector<MatchRange> ranges = matchRanges(line, q);
  const std::size_t matchBegin = ranges.empty() ? 0 : ranges.front().begin;
  const std::size_t matchEnd = ranges.empty() ? 0 : ranges.front().end;
  std::size_t begin = backRunes(line, matchBegin, kBefore);
  if (begin > 0) {
    // Start at a word when there is a word break in the way.
    const std::size_t space = line.find(' ', begin);
    if (space != std::string::npos && space + 1 <= matchBegin) begin = space + 1;
  }
  std::size_t end = forwardRunes(line, matchEnd, kAfter);
  if (end < line.size()) {
    const std::size_t space = line.rfind(' ', end);
    if (space != std::string::npos && space >= matchEnd) end = space;
  }
  if (begin > 0) hit.text = "...";
  hit.text.append(line, begin, end - begin);
  if (end < line.size()) hit.text += "...";
  hit.highlights = matchRanges(hit.text, q);
  return hit;
}

}  // namespace korvel::history
