#include "history/match.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <utf8proc.h>

#include "platform/utf8.h"

namespace korvel::history {

namespace {

// Appends the folding of the code point at `s[i]` and advances `i` past it.
// An invalid byte is copied as it is.
void foldOne(std::string_view s, std::size_t& i, std::string& out) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    ++i;
    return;
  }
  const std::size_t start = i;
  const char32_t cp = utf8::decode(s, i);
  if (cp == utf8::kReplacement && i == start + 1) {
    out += s[start];
    return;
  }
  // The longest full case folding is three code points.
  utf8proc_int32_t folded[8];
  int last = 0;
  const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), folded, 8,
                                                     UTF8PROC_CASEFOLD, &last);
  if (n <= 0 || n > 8) {
    out.append(s.substr(start, i - start));
    return;
  }
  for (utf8proc_ssize_t k = 0; k < n; ++k) utf8::append(out, static_cast<char32_t>(folded[k]));
}

// How common each byte is in folded session text, higher for more common;
// only the order matters. English letters by their frequency, UTF-8 lead
// bytes of CJK (three-byte) and of accented Latin, Greek or Cyrillic
// (two-byte) high, each continuation byte in the middle (64 share them).
constexpr std::array<std::uint8_t, 256> kCommonness = [] {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    std::uint8_t v = 5;                  // control characters
    if (b >= 0x21 && b < 0x7f) v = 40;   // punctuation
    if (b >= '0' && b <= '9') v = 70;
    if (b >= 0x80 && b <= 0xBF) v = 60;  // continuation bytes
    if (b >= 0xC2 && b <= 0xDF) v = 100;
    if (b >= 0xE0 && b <= 0xEF) v = 150;
    if (b >= 0xF0) v = 20;  // four-byte leads: emoji and rare scripts
    t[static_cast<std::size_t>(b)] = v;
  }
  t[' '] = 255;
  t['\n'] = 120;
  const std::string_view byFrequency = "etaoinsrhldcumfpgwybvkxjqz";
  for (std::size_t i = 0; i < byFrequency.size(); ++i)
    t[static_cast<unsigned char>(byFrequency[i])] = static_cast<std::uint8_t>(250 - 8 * i);
  return t;
}();

}  // namespace

std::size_t findWord(std::string_view text, std::string_view word, std::size_t from) {
  if (word.empty()) return from <= text.size() ? from : std::string_view::npos;
  std::size_t anchor = 0;
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (kCommonness[static_cast<unsigned char>(word[k])] <
        kCommonness[static_cast<unsigned char>(word[anchor])])
      anchor = k;
  }
  const char c = word[anchor];
  for (std::size_t i = from + anchor; i < text.size();) {
    const auto* hit = static_cast<const char*>(std::memchr(text.data() + i, c, text.size() - i));
    if (hit == nullptr) break;
    const auto at = static_cast<std::size_t>(hit - text.data());
    const std::size_t start = at - anchor;
    if (start + word.size() <= text.size() &&
        std::memcmp(text.data() + start, word.data(), word.size()) == 0)
      return start;
    i = at + 1;
  }
  return std::string_view::npos;
}

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) foldOne(s, i, out);
  return out;
}

Query parseQuery(std::string_view text) {
  Query q;
  std::size_t wordStart = 0;
  bool inWord = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const bool space = utf8::isSpace(utf8::decode(text, i));
    if (space && inWord) q.words.push_back(foldCase(text.substr(wordStart, at - wordStart)));
    if (!space && !inWord) wordStart = at;
    inWord = !space;
  }
  if (inWord) q.words.push_back(foldCase(text.substr(wordStart)));
  return q;
}

bool matchesFolded(std::string_view folded, const Query& q) {
  return std::all_of(q.words.begin(), q.words.end(), [&](const std::string& w) {
    return findWord(folded, w) != std::string_view::npos;
  });
}

std::vector<MatchRange> matchRanges(std::string_view text, const Query& q) {
  if (q.empty() || text.empty()) return {};
  // The folded text, and for each of its bytes the code point of `text` it
  // came from (as that code point's start and end).
  std::string folded;
  folded.reserve(text.size());
  std::vector<MatchRange> origin;
  origin.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    foldOne(text, i, folded);
    origin.resize(folded.size(), MatchRange{start, i});
  }

  std::vector<MatchRange> ranges;
  for (const auto& w : q.words) {
    for (std::size_t at = folded.find(w); at != std::string::npos; at = folded.find(w, at + 1)) {
      ranges.push_back({origin[at].begin, origin[at + w.size() - 1].end});
    }
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const MatchRange& a, const MatchRange& b) { return a.begin < b.begin; });
  std::vector<MatchRange> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

}  // namespace korvel::history
