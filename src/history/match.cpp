#include "history/match.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include <utf8proc.h>

#include "platform/simd.h"
#include "platform/utf8.h"

namespace korvel::history {

namespace {

// The full case folding of `cp` from utf8proc, appended; false when
// utf8proc gives none.
bool appendUtf8procFolding(char32_t cp, std::string& out) {
  // The longest full case folding is three code points.
  utf8proc_int32_t folded[8];
  int last = 0;
  const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), folded, 8,
                                                     UTF8PROC_CASEFOLD, &last);
  if (n <= 0 || n > 8) return false;
  for (utf8proc_ssize_t k = 0; k < n; ++k) utf8::append(out, static_cast<char32_t>(folded[k]));
  return true;
}

// The folding of each code point below U+10000 where it is one code point
// there (most fold to themselves), kOther where it is not: made once from
// utf8proc, so that folding a text asks utf8proc only for the few others.
constexpr std::uint16_t kOther = 0xFFFF;

// Never destroyed: a search's workers, which may still be ending when the
// process exits, fold with it after static destructors have run.
const std::vector<std::uint16_t>& bmpFoldings() {
  static const std::vector<std::uint16_t>* const table = new std::vector<std::uint16_t>([] {
    std::vector<std::uint16_t> t(0x10000, kOther);
    std::string one;
    for (char32_t cp = 0; cp < 0xFFFF; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // never decoded
      one.clear();
      if (!appendUtf8procFolding(cp, one)) continue;
      std::size_t i = 0;
      const char32_t f = utf8::decode(one, i);
      if (i == one.size() && f < 0xFFFF) t[cp] = static_cast<std::uint16_t>(f);
    }
    return t;
  }());
  return *table;
}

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
  if (cp < 0x10000) {
    const std::uint16_t f = bmpFoldings()[cp];
    if (f == cp) {
      out.append(s.substr(start, i - start));
      return;
    }
    if (f != kOther) {
      utf8::append(out, f);
      return;
    }
  }
  if (!appendUtf8procFolding(cp, out)) out.append(s.substr(start, i - start));
}

// Eight ASCII bytes with A-Z lowered; `x` holds no byte above 0x7F, so no
// sum below carries into the next byte.
std::uint64_t lowerASCII8(std::uint64_t x) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t fromA = (x + 0x3F3F3F3F3F3F3F3Full) & kHigh;  // byte >= 'A'
  const std::uint64_t pastZ = (x + 0x2525252525252525ull) & kHigh;  // byte > 'Z'
  return x | ((fromA & ~pastZ) >> 2);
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

// How often findWord's memchr may stop on the least common byte where the
// word is not before the vector scan takes over.
constexpr int kMissesBeforeVectors = 2;

// The word's least common byte `a` and, when it has two bytes or more, its
// least common other one `b`.
struct Anchors {
  std::size_t a = 0, b = 0;
};

Anchors anchorsOf(std::string_view word) {
  const auto rank = [&](std::size_t k) { return kCommonness[static_cast<unsigned char>(word[k])]; };
  Anchors r;
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (rank(k) < rank(r.a)) r.a = k;
  }
  r.b = r.a == 0 ? 1 : 0;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (k != r.a && rank(k) < rank(r.b)) r.b = k;
  }
  return r;
}

#if defined(KORVEL_SIMD_SSE2)
// The word at or after `start`, byte by byte: where both anchors stand,
// then the whole word.
std::size_t findPairFrom(std::string_view text, std::string_view word, std::size_t start, Anchors an) {
  const std::size_t m = word.size();
  for (; start + m <= text.size(); ++start) {
    if (text[start + an.a] == word[an.a] && text[start + an.b] == word[an.b] &&
        std::memcmp(text.data() + start, word.data(), m) == 0)
      return start;
  }
  return std::string_view::npos;
}

// The bits of `mask` are starts of 16 or 32 after `start` where both
// anchors stand: the first where the whole word does.
inline std::size_t firstWhole(std::string_view text, std::string_view word, std::size_t start,
                              std::uint32_t mask) {
  while (mask != 0) {
    const std::size_t at = start + static_cast<std::size_t>(std::countr_zero(mask));
    if (std::memcmp(text.data() + at, word.data(), word.size()) == 0) return at;
    mask &= mask - 1;
  }
  return std::string_view::npos;
}

// The word at or after `start` (two bytes or more), its two anchors compared
// at 16 starts at a time: a start is looked at whole only where both stand,
// which in text is rarely the case for two uncommon bytes.
std::size_t findPairSSE2(std::string_view text, std::string_view word, std::size_t start, Anchors an) {
  const std::size_t m = word.size();
  const char* s = text.data();
  const __m128i va = _mm_set1_epi8(word[an.a]);
  const __m128i vb = _mm_set1_epi8(word[an.b]);
  for (; start + 16 + m - 1 <= text.size(); start += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + start + an.a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + start + an.b));
    const auto mask = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(y, vb))));
    if (mask != 0) {
      if (const std::size_t at = firstWhole(text, word, start, mask); at != std::string_view::npos) return at;
    }
  }
  return findPairFrom(text, word, start, an);
}
#endif

#if defined(KORVEL_SIMD_AVX2)
// The same, 32 starts at a time.
__attribute__((target("avx2"))) std::size_t findPairAVX2(std::string_view text, std::string_view word,
                                                         std::size_t start, Anchors an) {
  const std::size_t m = word.size();
  const char* s = text.data();
  const __m256i va = _mm256_set1_epi8(word[an.a]);
  const __m256i vb = _mm256_set1_epi8(word[an.b]);
  for (; start + 32 + m - 1 <= text.size(); start += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + start + an.a));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + start + an.b));
    const auto mask = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(x, va), _mm256_cmpeq_epi8(y, vb))));
    if (mask != 0) {
      if (const std::size_t at = firstWhole(text, word, start, mask); at != std::string_view::npos) return at;
    }
  }
  return findPairSSE2(text, word, start, an);
}
#endif

}  // namespace

std::size_t findWord(std::string_view text, std::string_view word, std::size_t from) {
  if (word.empty()) return from <= text.size() ? from : std::string_view::npos;
  if (from >= text.size() || word.size() > text.size() - from) return std::string_view::npos;
  const Anchors an = anchorsOf(word);
  // The least common byte by memchr, which passes over text without it
  // fastest; once it has stood a few times where the word did not, it is
  // common in this text, and the rest is left to the two anchors' vector
  // scan.
  [[maybe_unused]] int misses = 0;
  const char c = word[an.a];
  for (std::size_t i = from + an.a; i < text.size();) {
    const auto* hit = static_cast<const char*>(std::memchr(text.data() + i, c, text.size() - i));
    if (hit == nullptr) break;
    const auto at = static_cast<std::size_t>(hit - text.data());
    const std::size_t start = at - an.a;
    if (start + word.size() > text.size()) break;
    if (std::memcmp(text.data() + start, word.data(), word.size()) == 0) return start;
    i = at + 1;
#if defined(KORVEL_SIMD_SSE2)
    if (++misses == kMissesBeforeVectors && word.size() >= 2) {
      const platform::Simd level = platform::simd();
#if defined(KORVEL_SIMD_AVX2)
      if (level == platform::Simd::AVX2) return findPairAVX2(text, word, start + 1, an);
#endif
      if (level == platform::Simd::SSE2) return findPairSSE2(text, word, start + 1, an);
    }
#endif
  }
  return std::string_view::npos;
}

std::string_view foldingVersion() { return utf8proc_unicode_version(); }

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendFolded(s, out);
  return out;
}

void appendFolded(std::string_view s, std::string& out) {
  for (std::size_t i = 0; i < s.size();) {
    // Runs of ASCII eight bytes at a time.
    while (s.size() - i >= 8) {
      std::uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      if ((x & 0x8080808080808080ull) != 0) break;
      x = lowerASCII8(x);
      out.append(reinterpret_cast<const char*>(&x), 8);
      i += 8;
    }
    if (i < s.size()) foldOne(s, i, out);
  }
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
