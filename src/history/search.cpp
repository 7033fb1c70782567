#include "history/search.h"

#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#define KORVEL_SSE2 1
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KORVEL_X86 1
#endif

#include "history/json_string.h"
#include "history/record.h"
#include "history/scanner.h"
#include "history/session.h"
#include "history/text_index.h"
#include "platform/cpu.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/utf8.h"
#include "tui/width.h"

namespace korvel::history {
namespace {

constexpr std::size_t npos = std::string_view::npos;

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

bool caseless(char32_t c) {
  const auto cp = static_cast<utf8proc_int32_t>(c);
  return utf8proc_tolower(cp) == cp && utf8proc_toupper(cp) == cp && utf8proc_totitle(cp) == cp;
}

// What case folding makes of the code points outside ASCII, as far as the
// raw search must know, computed once from utf8proc over every code point:
//   - those whose folding holds an ASCII character ("ß" folds to "ss", the
//     Kelvin sign to "k", "ﬁ" to "fi"), with those ASCII characters: a text
//     holding one of them may match a key its bytes do not hold;
//   - the characters without case that the folding of another character
//     holds (the combining marks of "İ" or "ῆ"): a key may not hold them,
//     as the raw text may hold the other character instead.
class FoldTable {
 public:
  static const FoldTable& get() {
    static const FoldTable table;
    return table;
  }

  struct ToASCII {
    char32_t point;
    std::string folded;  // its folding, UTF-8
    std::string ascii;   // the ASCII characters of it
  };
  const std::vector<ToASCII>& toASCII() const { return toASCII_; }
  bool isMadeByFolding(char32_t c) const { return std::binary_search(made_.begin(), made_.end(), c); }

 private:
  FoldTable() {
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      utf8proc_int32_t folded[8];
      int last = 0;
      const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), folded, 8,
                                                         UTF8PROC_CASEFOLD, &last);
      if (n <= 0 || n > 8 || (n == 1 && folded[0] == static_cast<utf8proc_int32_t>(c))) continue;
      std::string ascii, whole;
      for (utf8proc_ssize_t k = 0; k < n; ++k) {
        const auto f = static_cast<char32_t>(folded[k]);
        utf8::append(whole, f);
        if (f < 0x80) {
          ascii += static_cast<char>(f);
        } else if (caseless(f)) {
          made_.push_back(f);
        }
      }
      if (!ascii.empty()) toASCII_.push_back({c, std::move(whole), std::move(ascii)});
    }
    std::sort(made_.begin(), made_.end());
    made_.erase(std::unique(made_.begin(), made_.end()), made_.end());
  }

  std::vector<ToASCII> toASCII_;  // by code point
  std::vector<char32_t> made_;    // sorted
};

RawKey keyOf(std::string_view word) {
  RawKey best, cur;
  bool broken = false;  // a character of the word is in no run
  auto endRun = [&] {
    if (cur.bytes.size() > best.bytes.size()) best = cur;
    cur = RawKey{};
  };
  auto put = [&](char b, bool letter) {
    cur.bytes += b;
    cur.fold += letter ? '\x20' : '\0';
  };
  for (std::size_t i = 0; i < word.size();) {
    const auto u = static_cast<unsigned char>(word[i]);
    if (u < 0x80) {
      ++i;
      if (u < 0x20 || u == 0x7F) {
        endRun();
        broken = true;
        continue;
      }
      if (u == '"' || u == '\\') {
        put('\\', false);
        put(static_cast<char>(u), false);
      } else {
        const bool letter = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        put(letter ? static_cast<char>(u | 0x20) : static_cast<char>(u), letter);
      }
      cur.ascii = true;
      continue;
    }
    const std::size_t at = i;
    const char32_t c = utf8::decode(word, i);
    if ((c == utf8::kReplacement && i == at + 1) || !caseless(c) ||
        FoldTable::get().isMadeByFolding(c)) {
      endRun();
      broken = true;
      continue;
    }
    for (std::size_t k = at; k < i; ++k) put(word[k], false);
    cur.nonASCII = true;
  }
  endRun();
  best.whole = !broken && !best.bytes.empty();
  return best;
}

inline bool sameAt(const char* p, const RawKey& k, std::size_t from) {
  for (std::size_t j = from; j < k.bytes.size(); ++j) {
    if (static_cast<char>(p[j] | k.fold[j]) != k.bytes[j]) return false;
  }
  return true;
}

// Index of the first occurrence of `k` in p[0, n), or npos. The key's first
// and last bytes are compared 16 positions at a time; only positions where
// both agree are compared in full.
std::size_t findKey(const char* p, std::size_t n, const RawKey& k) {
  const std::size_t m = k.bytes.size();
  if (m == 0 || n < m) return m == 0 ? 0 : npos;
  std::size_t i = 0;
#if defined(KORVEL_SSE2)
  const __m128i first = _mm_set1_epi8(k.bytes[0]);
  const __m128i last = _mm_set1_epi8(k.bytes[m - 1]);
  const __m128i firstFold = _mm_set1_epi8(k.fold[0]);
  const __m128i lastFold = _mm_set1_epi8(k.fold[m - 1]);
  for (; i + m - 1 + 16 <= n; i += 16) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), firstFold);
    const __m128i b =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + m - 1)), lastFold);
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
      if (sameAt(p + at, k, 1)) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; i + m <= n; ++i) {
    if (sameAt(p + i, k, 0)) return i;
  }
  return npos;
}

// Index of the first \u escape in p[0, n) that stands for a character
// outside ASCII, or npos.
std::size_t findNonASCIIEscape(const char* p, std::size_t n) {
  for (std::size_t i = 0; i + 6 <= n;) {
    const void* b = std::memchr(p + i, '\\', n - i - 5);
    if (b == nullptr) return npos;
    i = static_cast<std::size_t>(static_cast<const char*>(b) - p);
    if (p[i + 1] == '\\') {
      i += 2;  // an escaped backslash: the next one starts afresh
      continue;
    }
    const bool ascii = p[i + 2] == '0' && p[i + 3] == '0' && p[i + 4] >= '0' && p[i + 4] <= '7';
    if (p[i + 1] == 'u' && isHexDigit(p[i + 2]) && isHexDigit(p[i + 3]) && isHexDigit(p[i + 4]) &&
        isHexDigit(p[i + 5]) && !ascii) {
      return i;
    }
    i += 2;
  }
  return npos;
}

std::uint32_t hexValue(const char* p) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = p[k];
    v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Whether the folding `o` of a code point can be part of an occurrence of
// `word` in a folded text: it lies inside the word, holds it, or one's end
// is the other's start. Compared byte by byte, which admits a little more
// than code point by code point would.
bool overlaps(std::string_view o, std::string_view word) {
  if (word.find(o) != npos || o.find(word) != npos) return true;
  for (std::size_t len = 1; len < o.size() && len <= word.size(); ++len) {
    if (o.substr(o.size() - len) == word.substr(0, len)) return true;    // o's end starts the word
    if (o.substr(0, len) == word.substr(word.size() - len)) return true;  // o's start ends it
  }
  return false;
}

#if defined(KORVEL_X86)
const bool kHaveAVX2 = platform::haveAVX2();
#endif

// Where a text may hold what folds to, or is an escape of, an ASCII
// character of a key ("wanted"), though its bytes do not: a code point of
// FoldTable whose folding can be part of the key's word, as UTF-8 or as a
// \u escape; a \u escape of a wanted character ("\u0041"); "\/" when '/'
// is one. Narrowed to one word, most words have one or two such code
// points, or none ("zanzibar": none; "ok": the Kelvin sign; "strasse": ß,
// ẞ, ſ, ﬅ, ﬆ).
class FoldsToASCII {
 public:
  FoldsToASCII(std::string_view wanted, std::string_view word) {
    for (const char c : wanted) wanted_[static_cast<unsigned char>(c)] = true;
    for (const auto& t : FoldTable::get().toASCII()) {
      if (!overlaps(t.folded, word)) continue;
      points_.push_back(t.point);
      std::string bytes;
      utf8::append(bytes, t.point);
      isStart_[static_cast<unsigned char>(bytes[0])] = true;
      astral_ = astral_ || t.point > 0xFFFF;
    }
    isStart_[static_cast<unsigned char>('\\')] = true;
#if defined(KORVEL_SSE2)
    // The lead bytes of the code points (at most 7 kinds: C3 C4 C5 C7 E1 E2
    // EF), padded with 0xFF, which UTF-8 never holds; a backslash followed
    // by 'u', or by '/' when '/' is wanted.
    std::size_t leads = 0;
    for (std::size_t k = 0; k < kLeads; ++k) lead_[k] = _mm_set1_epi8(static_cast<char>(0xFF));
    std::string seen;
    for (char32_t c : points_) {
      std::string bytes;
      utf8::append(bytes, c);
      if (seen.find(bytes[0]) != std::string::npos) continue;
      seen += bytes[0];
      if (leads == kLeads) {  // another Unicode version's foldings: bytes one by one
        simd_ = false;
        break;
      }
      leadByte_[leads] = bytes[0];
      lead_[leads++] = _mm_set1_epi8(bytes[0]);
    }
    leads_ = leads;
    backslash_ = _mm_set1_epi8('\\');
    escapeU_ = _mm_set1_epi8('u');
    escapeSlash_ = wanted_[static_cast<unsigned char>('/')] ? '/' : 'u';
    escapeSlashes_ = _mm_set1_epi8(escapeSlash_);
#endif
  }

  bool has(char32_t c) const { return std::find(points_.begin(), points_.end(), c) != points_.end(); }

  // The first place in p[0, n) where `k` (a key these were made for)
  // occurs or one of these starts, whichever comes first; npos when
  // neither. One pass over the bytes where findKey and find make two.
  std::size_t findWithKey(const char* p, std::size_t n, const RawKey& k) const {
    std::size_t i = 0;
#if defined(KORVEL_SSE2)
    if (simd_ && !k.bytes.empty() && withLeads([&](auto leads) {
#if defined(KORVEL_X86)
          if (kHaveAVX2) return scanAVX2<leads()>(p, n, k, i);
#endif
          return scan<leads()>(p, n, k, i);
        }))
      return i;
#endif
    std::size_t at = findKey(p + i, n - i, k);
    at = at == npos ? npos : i + at;
    const std::size_t f = find(p + i, std::min(n, at) - i);
    return f == npos ? at : i + f;
  }

  // Index of the first place in p[0, n) that holds one of them, or npos.
  // The bytes that may start one (its UTF-8 lead byte, "\u", "\/") are
  // looked for 16 places at a time.
  std::size_t find(const char* p, std::size_t n) const {
    std::size_t i = 0;
#if defined(KORVEL_SSE2)
    for (; simd_ && i + 17 <= n; i += 16) {
      const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
      for (unsigned mask = candidates<kLeads>(v0, v1); mask != 0; mask &= mask - 1) {
        const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
        if (at_(p, n, at)) return at;
      }
    }
#endif
    for (; i < n; ++i) {
      if (isStart_[static_cast<unsigned char>(p[i])] && at_(p, n, i)) return i;
    }
    return npos;
  }

 private:
#if defined(KORVEL_SSE2)
  // Calls f with the number of lead bytes as a compile-time constant, so
  // that the loop compares with those and no more.
  template <typename F>
  bool withLeads(F&& f) const {
    switch (leads_) {
      case 0: return f(std::integral_constant<std::size_t, 0>{});
      case 1: return f(std::integral_constant<std::size_t, 1>{});
      case 2: return f(std::integral_constant<std::size_t, 2>{});
      case 3: return f(std::integral_constant<std::size_t, 3>{});
      default: return f(std::integral_constant<std::size_t, kLeads>{});
    }
  }

  // The places of 16 bytes (v0, and v1 the same one byte on) where one of
  // them may start: one of the first `L` lead bytes, or an escape's two bytes.
  template <std::size_t L>
  unsigned candidates(__m128i v0, __m128i v1) const {
    __m128i any = _mm_and_si128(_mm_cmpeq_epi8(v0, backslash_),
                                _mm_or_si128(_mm_cmpeq_epi8(v1, escapeU_), _mm_cmpeq_epi8(v1, escapeSlashes_)));
    for (std::size_t k = 0; k < L; ++k) any = _mm_or_si128(any, _mm_cmpeq_epi8(v0, lead_[k]));
    return static_cast<unsigned>(_mm_movemask_epi8(any));
  }

  // findWithKey's vector part: true with `i` at the place when it found
  // the key or one of these; else false with `i` where the bytes it left
  // for the rest begin.
  template <std::size_t L>
  bool scan(const char* p, std::size_t n, const RawKey& k, std::size_t& i) const {
    const std::size_t m = k.bytes.size();
    const __m128i first = _mm_set1_epi8(k.bytes[0]);
    const __m128i last = _mm_set1_epi8(k.bytes[m - 1]);
    const __m128i firstFold = _mm_set1_epi8(k.fold[0]);
    const __m128i lastFold = _mm_set1_epi8(k.fold[m - 1]);
    const std::size_t reach = std::max<std::size_t>(m - 1, 1);  // bytes read past each start
    for (i = 0; i + reach + 16 <= n; i += 16) {
      const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
      const __m128i vl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + m - 1));
      const auto keyMask = static_cast<std::uint32_t>(_mm_movemask_epi8(
          _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(v0, firstFold), first),
                        _mm_cmpeq_epi8(_mm_or_si128(vl, lastFold), last))));
      if (confirm(p, n, k, keyMask, candidates<L>(v0, v1), i)) return true;
    }
    return false;
  }

  // The first of the places i + bit that holds the key (keyMask, its first
  // and last bytes there) or one of these (foldMask, a byte that may start
  // one): true with `i` at it.
  bool confirm(const char* p, std::size_t n, const RawKey& k, std::uint32_t keyMask, std::uint32_t foldMask,
               std::size_t& i) const {
    for (std::uint32_t both = keyMask | foldMask; both != 0; both &= both - 1) {
      const std::uint32_t bit = both & (~both + 1);
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(both));
      if (((keyMask & bit) != 0 && sameAt(p + at, k, 1)) || ((foldMask & bit) != 0 && at_(p, n, at))) {
        i = at;
        return true;
      }
    }
    return false;
  }
#endif

#if defined(KORVEL_X86)
  // scan, 32 bytes at a time.
  template <std::size_t L>
  __attribute__((target("avx2"))) bool scanAVX2(const char* p, std::size_t n, const RawKey& k,
                                                std::size_t& i) const {
    const std::size_t m = k.bytes.size();
    const __m256i first = _mm256_set1_epi8(k.bytes[0]);
    const __m256i last = _mm256_set1_epi8(k.bytes[m - 1]);
    const __m256i firstFold = _mm256_set1_epi8(k.fold[0]);
    const __m256i lastFold = _mm256_set1_epi8(k.fold[m - 1]);
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i escapeU = _mm256_set1_epi8('u');
    const __m256i escapeSlash = _mm256_set1_epi8(escapeSlash_);
    __m256i leads[L == 0 ? 1 : L];
    for (std::size_t c = 0; c < L; ++c) leads[c] = _mm256_set1_epi8(leadByte_[c]);
    const std::size_t reach = std::max<std::size_t>(m - 1, 1);
    for (i = 0; i + reach + 32 <= n; i += 32) {
      const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
      const __m256i vl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + m - 1));
      const auto keyMask = static_cast<std::uint32_t>(_mm256_movemask_epi8(
          _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(v0, firstFold), first),
                           _mm256_cmpeq_epi8(_mm256_or_si256(vl, lastFold), last))));
      __m256i any = _mm256_and_si256(_mm256_cmpeq_epi8(v0, backslash),
                                     _mm256_or_si256(_mm256_cmpeq_epi8(v1, escapeU), _mm256_cmpeq_epi8(v1, escapeSlash)));
      for (std::size_t c = 0; c < L; ++c) any = _mm256_or_si256(any, _mm256_cmpeq_epi8(v0, leads[c]));
      if (confirm(p, n, k, keyMask, static_cast<std::uint32_t>(_mm256_movemask_epi8(any)), i)) return true;
    }
    return false;
  }
#endif

  // Whether one of them starts at p[i].
  bool at_(const char* p, std::size_t n, std::size_t i) const {
    if (p[i] != '\\') {
      std::size_t k = i;
      const char32_t c = utf8::decode(std::string_view(p, n), k);
      return has(c);
    }
    // An escape: a backslash with an even number of backslashes before it.
    std::size_t before = 0;
    while (before < i && p[i - 1 - before] == '\\') ++before;
    if (before % 2 != 0 || i + 1 >= n) return false;
    if (p[i + 1] == '/') return wanted_[static_cast<unsigned char>('/')];  // as some writers do
    if (i + 6 > n || p[i + 1] != 'u') return false;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      if (!isHexDigit(p[k])) return false;
    }
    const std::uint32_t v = hexValue(p + i + 2);
    if (v >= 0x20 && v < 0x80) {  // ASCII escaped where it need not be
      const auto c = static_cast<unsigned char>(v >= 'A' && v <= 'Z' ? v | 0x20 : v);
      return wanted_[c];
    }
    if (v >= 0xD800 && v <= 0xDBFF) return astral_;  // half of a pair: decided by decoding
    return has(static_cast<char32_t>(v));
  }

  bool wanted_[256] = {};
  std::vector<char32_t> points_;
  bool isStart_[256] = {};
#if defined(KORVEL_SSE2)
  static constexpr std::size_t kLeads = 7;
  __m128i lead_[kLeads];
  char leadByte_[kLeads] = {};
  __m128i backslash_, escapeU_, escapeSlashes_;
  char escapeSlash_ = 'u';  // the second byte of an escape looked for besides 'u'
  std::size_t leads_ = 0;
  bool simd_ = true;
#endif
  bool astral_ = false;
};

// A light reading of one record line that builds nothing: where the texts
// of its user or assistant message lie in the raw bytes (the message
// content as a string, or the text blocks of a content list), with the
// same choices as decodeLine (the last of repeated keys wins, meta and
// compact summary records hold no message). It gives up (false) on
// anything it is not sure of, for the caller to decode the line instead.
//
// kCheck: the whole line is checked to be JSON that decodeLine would read
// (every string's escapes, control characters and UTF-8). Without it, only
// the structure is followed, strings passed over by their closing quote:
// on a line decodeLine reads, it finds the same texts; on another it may
// find texts where decoding finds nothing, so what it finds is final only
// when it finds no hit.
struct SkimText {
  std::string_view raw;  // between the quotes, escapes as written
  UserTextForm form = UserTextForm::Content;
};

template <bool kCheck>
class Skim {
 public:
  using Text = SkimText;

  // The texts of `line` when it is a user or assistant record; none for
  // other records. `user` is set when it is a user record.
  bool read(std::string_view line, std::vector<Text>& texts, bool& user) {
    texts.clear();
    p_ = line.data();
    end_ = line.data() + line.size();
    depth_ = 0;
    std::string_view type;
    bool typeIsString = false, meta = false, compact = false;
    space();
    if (!take('{')) return false;
    space();
    if (!take('}')) {
      for (;;) {
        std::string_view key;
        if (!keyThenColon(key)) return false;
        if (key == "type") {
          typeIsString = at('"');
          if (typeIsString ? !string(&type) : !value()) return false;
        } else if (key == "isMeta" || key == "isCompactSummary") {
          const bool t = at('t');
          if (!value()) return false;
          (key == "isMeta" ? meta : compact) = t;
        } else if (key == "message") {
          if (!message(texts)) return false;
        } else if (!value()) {
          return false;
        }
        space();
        if (take('}')) break;
        if (!take(',')) return false;
        space();
      }
    }
    space();
    if (p_ != end_) return false;
    if (type.find('\\') != npos) return false;
    user = typeIsString && type == "user";
    if (!(user || (typeIsString && type == "assistant")) || (user && (meta || compact))) texts.clear();
    return true;
  }

 private:
  static constexpr int kMaxDepth = 256;

  bool at(char c) const { return p_ < end_ && *p_ == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }

  // A key without escapes (one with escapes might spell a key that
  // matters) and the colon after it.
  bool keyThenColon(std::string_view& key) {
    if (!at('"') || !string(&key) || key.find('\\') != npos) return false;
    space();
    if (!take(':')) return false;
    space();
    return true;
  }

  // A string at p_, checked with kCheck (see checkedStringEnd).
  bool string(std::string_view* raw) {
    ++p_;
    const char* close = kCheck ? checkedStringEnd(p_, end_) : stringEnd(p_, end_);
    if (close == nullptr) return false;
    if (raw != nullptr) *raw = std::string_view(p_, static_cast<std::size_t>(close - p_));
    p_ = close + 1;
    return true;
  }

  bool digits() {
    const char* b = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > b;
  }

  bool number() {
    take('-');
    if (take('0')) {
      if (at('0') || (p_ < end_ && *p_ >= '1' && *p_ <= '9')) return false;
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (at('e') || at('E')) {
      ++p_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Any value, checked and passed over.
  bool value() {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"':
        return string(nullptr);
      case '{':
      case '[': {
        const char close = *p_ == '{' ? '}' : ']';
        if (++depth_ > kMaxDepth) return false;
        ++p_;
        space();
        if (!take(close)) {
          for (;;) {
            if (close == '}') {
              std::string_view key;
              if (!at('"') || !string(&key)) return false;
              space();
              if (!take(':')) return false;
              space();
            }
            if (!value()) return false;
            space();
            if (take(close)) break;
            if (!take(',')) return false;
            space();
          }
        }
        --depth_;
        return true;
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // An object's members, each key handed to `member` (which reads its
  // value), or false.
  template <typename F>
  bool members(F&& member) {
    ++p_;
    space();
    if (take('}')) return true;
    for (;;) {
      std::string_view key;
      if (!keyThenColon(key) || !member(key)) return false;
      space();
      if (take('}')) return true;
      if (!take(',')) return false;
      space();
    }
  }

  // The record's message: its content string, or the text blocks of its
  // content list. A later message or content replaces an earlier one.
  bool message(std::vector<Text>& texts) {
    texts.clear();
    if (!at('{')) return value();
    return members([&](std::string_view key) {
      if (key != "content") return value();
      texts.clear();
      if (at('"')) {
        Text t;
        return string(&t.raw) && (texts.push_back(t), true);
      }
      if (!at('[')) return value();
      ++p_;
      space();
      if (take(']')) return true;
      for (;;) {
        if (at('{')) {
          std::string_view type, text;
          bool typeText = false, hasText = false;
          const bool ok = members([&](std::string_view k) {
            if (k == "type") {
              typeText = false;
              if (!at('"')) return value();
              if (!string(&type)) return false;
              if (type.find('\\') != npos) return false;
              typeText = type == "text";
              return true;
            }
            if (k == "text") {
              hasText = at('"');
              return hasText ? string(&text) : value();
            }
            return value();
          });
          if (!ok) return false;
          if (typeText && hasText) texts.push_back({text, UserTextForm::TextBlock});
        } else if (!value()) {
          return false;
        }
        space();
        if (take(']')) return true;
        if (!take(',')) return false;
        space();
      }
    });
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  int depth_ = 0;
};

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

// The snippet of a hit message: a few words around its first match.
SearchHit snippetOf(std::string_view message, const Query& q) {
  SearchHit hit;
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
  if (begin > 0) hit.snippet = "...";
  hit.snippet.append(line, begin, end - begin);
  if (end < line.size()) hit.snippet += "...";
  hit.highlights = matchRanges(hit.snippet, q);
  return hit;
}

// The place after the last '\n' of p[from, to), or `from` when there is
// none. Looked for from the end, 16 bytes at a time where the machine can.
std::size_t afterLastLineEnd(const char* p, std::size_t from, std::size_t to) {
  std::size_t end = to;
#if defined(KORVEL_SSE2)
  const __m128i nl = _mm_set1_epi8('\n');
  while (end - from >= 16) {
    const unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + end - 16)), nl)));
    if (mask != 0) return end - 16 + static_cast<std::size_t>(32 - std::countl_zero(mask));
    end -= 16;
  }
#endif
  while (end > from && p[end - 1] != '\n') --end;
  return end;
}

// Reads `n` bytes at `offset`: false on an error or a file that ends first.
bool readExactly(platform::InputFile& file, std::uint64_t offset, char* buf, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const long long r = file.readAt(offset + got, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// One worker's reading of one file: its buffer lives as long as the worker.
class FileSearcher {
 public:
  FileSearcher(const Query& q, const std::atomic<bool>& stop) : query_(q), stop_(stop) {
    for (const std::string& w : q.words) {
      RawKey k = keyOf(w);
      if (k.bytes.empty()) continue;
      escapes_ = escapes_ || k.nonASCII;
      if (k.ascii) k.folds = std::make_shared<const FoldsToASCII>(k.bytes, w);
      keys_.push_back(std::move(k));
    }
    wholeKeys_ = !keys_.empty() && keys_.size() == q.words.size() &&
                 std::all_of(keys_.begin(), keys_.end(), [](const RawKey& k) { return k.whole; });
    // The longest key is the rarest, most likely: it is the one searched
    // through whole blocks.
    std::sort(keys_.begin(), keys_.end(),
              [](const RawKey& a, const RawKey& b) { return a.bytes.size() > b.bytes.size(); });
  }

  enum class Outcome { Read, Unreadable, Stopped };

  // Searches `path` through its raw bytes; `hits` and `first` (the first
  // hit message) are set when it returns Read.
  Outcome search(const std::string& path, std::int64_t& hits, std::string& first) {
    hits_ = 0;
    first_.clear();
    platform::InputFile file;
    if (file.open(path)) return Outcome::Unreadable;
    const Outcome out =
        readRegions(file, [this](const char* p, std::size_t n, std::uint64_t) { region(p, n); });
    if (out != Outcome::Read) return out;
    hits = hits_;
    first = std::move(first_);
    return Outcome::Read;
  }

  // Searches `path` through its index file `indexFile` when that is
  // current; otherwise reads the file, making its index on the way, and
  // writes the index when the file did not change while it was read.
  Outcome searchIndexed(const std::string& path, const std::string& indexFile, std::int64_t& hits,
                        std::string& first) {
    platform::FileIdentity id;
    if (platform::fileIdentity(path, id)) return Outcome::Unreadable;
    if (fromIndex(path, indexFile, id)) {
      hits = hits_;
      first = std::move(first_);
      return Outcome::Read;
    }
    hits_ = 0;
    first_.clear();
    platform::InputFile file;
    if (file.open(path)) return Outcome::Unreadable;
    writer_.start({path, id, foldingVersion()});
    indexing_ = true;
    const Outcome out = readRegions(
        file,
        [this](const char* p, std::size_t n, std::uint64_t offset) { indexRegion(p, n, offset); });
    if (out != Outcome::Read) return out;
    platform::FileIdentity after;
    if (!indexing_) {
      // Too big to keep: an index made while it was smaller would only be
      // read and refused at every search.
      (void)platform::removeFile(indexFile);
    } else if (!platform::fileIdentity(path, after) && after == id) {
      // A cache: when it cannot be written, the next search reads the file.
      (void)platform::writeFileAtomic(indexFile, writer_.finish(), 0600,
                                      platform::Durability::Cached);
    }
    hits = hits_;
    first = std::move(first_);
    return Outcome::Read;
  }

 private:
  // Reads `file` block by block and hands `each` the complete lines of each
  // block (each ended by '\n' but perhaps the last), with the file offset of
  // the first: each(bytes, size, offset). A line longer than kMaxLine is
  // left out.
  template <typename Each>
  Outcome readRegions(platform::InputFile& file, Each&& each) {
    if (buf_.size() < 2 * ContentSearch::kBlock) buf_.resize(2 * ContentSearch::kBlock);
    std::size_t start = 0, have = 0;
    std::uint64_t base = 0;  // the file offset of buf_[0]
    bool skipping = false;   // inside a line too long to keep
    for (;;) {
      if (stop_.load(std::memory_order_relaxed)) return Outcome::Stopped;
      if (buf_.size() - have < ContentSearch::kBlock) {
        std::memmove(buf_.data(), buf_.data() + start, have - start);
        base += start;
        have -= start;
        start = 0;
        if (buf_.size() - have < ContentSearch::kBlock) buf_.resize(have + ContentSearch::kBlock);
      }
      const long long n = file.read(buf_.data() + have, ContentSearch::kBlock);
      if (n < 0) return Outcome::Unreadable;
      if (n == 0) break;
      const std::size_t from = have;
      have += static_cast<std::size_t>(n);
      // The last line end of the new bytes.
      const std::size_t nl = afterLastLineEnd(buf_.data(), from, have);
      if (nl == from) {  // no line end: the line goes on
        if (have - start > ContentSearch::kMaxLine) {
          skipping = true;
          start = have;
        }
        continue;
      }
      if (skipping || have - start > ContentSearch::kMaxLine) {
        // The end of a line that was, or has now become, too long to keep.
        const void* e = std::memchr(buf_.data() + from, '\n', nl - from);
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(e) - buf_.data());
        if (skipping || end - start > ContentSearch::kMaxLine) start = end + 1;
        skipping = false;
      }
      each(buf_.data() + start, nl - start, base + start);
      start = nl;
    }
    if (!skipping && have > start) each(buf_.data() + start, have - start, base + start);
    return Outcome::Read;
  }

  // Counts the hits of `path` from its index file, when that is current
  // and the first hit's line still holds it; false leaves the file to be
  // read.
  bool fromIndex(const std::string& path, const std::string& indexFile,
                 const platform::FileIdentity& id) {
    hits_ = 0;
    first_.clear();
    if (query_.empty()) {
      // Only bringing the index up to date: its head and end tell.
      if (const std::optional<bool> current = headSaysCurrent(path, indexFile, id)) return *current;
    }
    TextIndexSource source;
    if (platform::readFile(indexFile, indexBytes_) ||
        !readTextIndex(indexBytes_, source, indexed_) || !isCurrent(source, path, id)) {
      return false;
    }
    if (query_.empty()) return true;  // only bringing the index up to date
    const IndexedText* firstHit = nullptr;
    for (const IndexedText& t : indexed_) {
      if (matchesFolded(t.folded, query_) && hits_++ == 0) firstHit = &t;
    }
    return firstHit == nullptr || firstText(path, *firstHit);
  }

  // Whether the index file names `path` as `id` tells and ends as a whole
  // index does, from its first bytes and its last alone; nothing when they
  // cannot tell (a read error, a path longer than the bytes read, a head
  // that is not an index's), and the whole file has to.
  std::optional<bool> headSaysCurrent(const std::string& path, const std::string& indexFile,
                                      const platform::FileIdentity& id) {
    static constexpr std::int64_t kHeadBytes = 4096;
    static constexpr std::size_t kEndBytes = kTextIndexEnd.size();
    platform::FileIdentity indexID;
    if (platform::fileIdentity(indexFile, indexID)) return false;  // none yet
    if (indexID.size < static_cast<std::int64_t>(kEndBytes)) return false;
    platform::InputFile file;
    if (file.open(indexFile)) return std::nullopt;
    std::string& head = lineBuf_;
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

  // Whether an index made from `source` holds what the file at `path`, as
  // `id` tells, says now, folded as korvel folds.
  static bool isCurrent(const TextIndexSource& source, std::string_view path,
                        const platform::FileIdentity& id) {
    return source.path == path && source.identity == id && source.folding == foldingVersion();
  }

  // The text of the first hit, decoded again from its line for the snippet.
  bool firstText(const std::string& path, const IndexedText& hit) {
    platform::InputFile file;
    if (file.open(path)) return false;
    std::string& line = lineBuf_;
    line.resize(hit.lineBytes);
    if (!readExactly(file, hit.lineOffset, line.data(), line.size())) return false;
    bool found = false;
    eachText(line, [&](std::string_view text) {
      if (!matchesFolded(foldCase(text), query_)) return true;
      first_ = text;
      found = true;
      return false;
    });
    return found;
  }

  // Complete lines to index, the first at `offset` in the file.
  void indexRegion(const char* p, std::size_t n, std::uint64_t offset) {
    for (std::size_t pos = 0; pos < n;) {
      const void* e = std::memchr(p + pos, '\n', n - pos);
      const std::size_t end =
          e == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(e) - p);
      std::string_view line(p + pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      indexLine(line, offset + pos);
      pos = end + 1;
    }
  }

  // Calls each(text) with every user or assistant text of `line`, as
  // decoding finds them, until it returns false. The glance passes over the
  // lines without such texts (tool output, metadata); a line with texts is
  // read checked and its texts unescaped, or decoded where that reading
  // gives up.
  template <typename Each>
  void eachText(std::string_view line, Each&& each) {
    bool user = false;
    if (line.empty() || (glance_.read(line, texts_, user) && texts_.empty())) return;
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

  // Every user or assistant text of one line into the index, each matched
  // on the way.
  void indexLine(std::string_view line, std::uint64_t offset) {
    const auto lineBytes = static_cast<std::uint32_t>(line.size());
    eachText(line, [&](std::string_view text) {
      addText(text, offset, lineBytes);
      return true;
    });
  }

  void addText(std::string_view text, std::uint64_t offset, std::uint32_t lineBytes) {
    if (text.empty()) return;  // matches no query
    folded_ = foldCase(text);
    if (indexing_) {
      writer_.add(offset, lineBytes, folded_);
      if (writer_.size() > ContentSearch::kMaxIndexFile) {
        indexing_ = false;
        writer_.clear();
      }
    }
    if (!query_.empty() && matchesFolded(folded_, query_) && hits_++ == 0) first_ = text;
  }

  // Complete lines, each ended by '\n' but perhaps the last.
  void region(const char* p, std::size_t n) {
    const RawKey* lead = keys_.empty() ? nullptr : &keys_.front();
    std::size_t pos = 0;
    while (pos < n) {
      std::size_t at = pos;  // with no key, every line is looked at
      if (lead != nullptr) {
        at = lead->ascii ? lead->folds->findWithKey(p + pos, n - pos, *lead)
                         : findKey(p + pos, n - pos, *lead);
        at = at == npos ? npos : pos + at;
        if (escapes_) {
          std::size_t e = findNonASCIIEscape(p + pos, std::min(n, at) - pos);
          if (e != npos) at = pos + e;
        }
        if (at == npos) return;
      }
      const std::size_t lineStart = afterLastLineEnd(p, pos, at);
      const void* e = std::memchr(p + at, '\n', n - at);
      const std::size_t lineEnd = e == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(e) - p);
      std::string_view line(p + lineStart, lineEnd - lineStart);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      look(line);
      pos = lineEnd + 1;
    }
  }

  // A line that may hold a hit: every key in its bytes (a key outside
  // ASCII may be written escaped, one with ASCII may be folded from a
  // character outside ASCII), a message record, then its decoded messages
  // matched.
  void look(std::string_view line) {
    int escaped = -1;  // not yet known
    for (const RawKey& k : keys_) {
      if (findKey(line.data(), line.size(), k) != npos) continue;
      if (k.nonASCII) {
        if (escaped < 0) escaped = findNonASCIIEscape(line.data(), line.size()) != npos ? 1 : 0;
        if (escaped == 1) continue;
      }
      if (k.ascii && k.folds->find(line.data(), line.size()) != npos) continue;
      return;
    }
    // The skim tells the record's type on the way; only a line it gives up
    // on is looked at for its type before it is decoded.
    if (skimmed(line)) return;
    if (!matchType(line, "user") && !matchType(line, "assistant")) return;
    const DecodedLine d = decodeLine(line);
    for (const Entry& e : d.entries) {
      if (e.kind != EntryKind::User && e.kind != EntryKind::Assistant) continue;
      folded_ = foldCase(e.text);
      if (!matchesFolded(folded_, query_)) continue;
      if (hits_++ == 0) first_ = e.text;
    }
  }

  enum class Verdict { Hit, Miss, Unsure };

  // Whether the key occurs in `raw` (a JSON string's contents) where a
  // character starts, not inside an escape.
  bool foundIn(std::string_view raw, const RawKey& k) const {
    for (std::size_t from = 0; from < raw.size();) {
      const std::size_t f = findKey(raw.data() + from, raw.size() - from, k);
      if (f == npos) return false;
      const std::size_t at = from + f;
      std::size_t slashes = 0;
      while (slashes < at && raw[at - 1 - slashes] == '\\') ++slashes;
      bool inside = slashes % 2 != 0;
      // Inside the hex digits of a \u escape?
      for (std::size_t back = 2; !inside && back <= 5 && back <= at; ++back) {
        const std::size_t b = at - back;
        if (raw[b] != '\\' || raw[b + 1] != 'u') continue;
        std::size_t before = 0;
        while (before < b && raw[b - 1 - before] == '\\') ++before;
        inside = before % 2 == 0;
      }
      if (!inside) return true;
      from = at + 1;
    }
    return false;
  }

  // Whether one message text, as written in the line, holds every word.
  Verdict judge(std::string_view raw, bool user, UserTextForm form) const {
    if (raw.empty()) return Verdict::Miss;
    if (user) {
      // The wrappers' marks are plain ASCII: up to its first escape, the
      // raw text is the decoded text.
      // 32 bytes hold any wrapper's mark.
      const std::string_view head = raw.substr(0, 32);
      const std::string_view start = head.substr(0, head.find('\\'));
      if (isCommandWrapper(start, form)) return Verdict::Miss;
      if (start.size() < head.size() && mayBeCommandWrapper(start, form)) return Verdict::Unsure;
    }
    bool sure = wholeKeys_;
    for (const RawKey& k : keys_) {
      if (foundIn(raw, k)) continue;
      const bool standIns = (k.ascii && k.folds->find(raw.data(), raw.size()) != npos) ||
                            (k.nonASCII && findNonASCIIEscape(raw.data(), raw.size()) != npos);
      if (!standIns) return Verdict::Miss;
      sure = false;
    }
    return sure ? Verdict::Hit : Verdict::Unsure;
  }

  // Counts the line's hits from its raw texts when every text can be
  // decided that way and the line adds no first hit (whose text is kept
  // decoded); false leaves the line to decoding.
  bool skimmed(std::string_view line) {
    bool user = false;
    if (!glance_.read(line, texts_, user)) return false;
    std::int64_t hits = 0;
    for (const auto& t : texts_) {
      switch (judge(t.raw, user, t.form)) {
        case Verdict::Hit:
          ++hits;
          break;
        case Verdict::Miss:
          break;
        case Verdict::Unsure:
          return false;
      }
    }
    if (hits == 0) return true;  // final, whatever the rest of the line holds
    if (hits_ == 0) return false;
    // Hits count only on a line that decoding reads: the same texts again,
    // with the whole line checked.
    if (!check_.read(line, texts_, user)) return false;
    hits_ += hits;
    return true;
  }

  const Query& query_;
  const std::atomic<bool>& stop_;
  Skim<false> glance_;
  Skim<true> check_;
  std::vector<SkimText> texts_;
  bool wholeKeys_ = false;  // every word has a key that is the whole word
  std::vector<RawKey> keys_;
  bool escapes_ = false;
  std::vector<char> buf_;
  std::string folded_;
  std::string text_;
  std::string lineBuf_;
  std::int64_t hits_ = 0;
  std::string first_;
  TextIndexWriter writer_;
  bool indexing_ = false;  // writer_ takes the texts of the file being read
  std::string indexBytes_;
  std::vector<IndexedText> indexed_;
};

}  // namespace

std::string searchIndexDir(const std::string& home) {
  return platform::joinPath(platform::joinPath(home, ".korvel"), "search-index");
}

ContentSearch::ContentSearch(std::vector<SearchTarget> targets, Query query, int threads,
                             std::string indexDir)
    : targets_(std::move(targets)), query_(std::move(query)), indexDir_(std::move(indexDir)) {
  // The index holds what the sessions say: only its owner may read it.
  if (!indexDir_.empty() && platform::makeDirs(indexDir_, 0700)) indexDir_.clear();
  const int n = std::max(threads, 1);
  workerCount_ = n;
  std::lock_guard join(joinMu_);
  {
    std::lock_guard lock(mu_);
    running_ = n;
  }
  workers_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
}

ContentSearch::~ContentSearch() { cancel(); }

void ContentSearch::work() {
  FileSearcher searcher(query_, stop_);
  for (std::size_t i; !stop_.load() && (i = next_.fetch_add(1)) < targets_.size();) {
    std::int64_t hits = 0;
    std::string first;
    FileSearcher::Outcome out = FileSearcher::Outcome::Unreadable;
    if (!query_.empty() || !indexDir_.empty()) {
      try {
        const std::string& path = targets_[i].filePath;
        out = indexDir_.empty()
                  ? searcher.search(path, hits, first)
                  : searcher.searchIndexed(
                        path, platform::joinPath(indexDir_, textIndexFileName(path)), hits, first);
      } catch (const std::exception&) {
        out = FileSearcher::Outcome::Unreadable;  // out of memory on a huge line: passed over
      }
    }
    if (out == FileSearcher::Outcome::Stopped) break;
    if (out == FileSearcher::Outcome::Read && hits > 0) {
      SearchHit hit = snippetOf(first, query_);
      hit.sessionID = targets_[i].sessionID;
      hit.hits = hits;
      publish(std::move(hit));
    }
    fileDone();
  }
  if (finished_.fetch_add(1) + 1 == workerCount_ && !stop_.load() && !indexDir_.empty()) {
    // Every file searched: index files of no target belong to sessions that
    // are gone. The end is told once they are removed.
    pruneIndex();
  }
  std::lock_guard lock(mu_);
  --running_;
  news(running_ == 0);
}

void ContentSearch::pruneIndex() {
  std::vector<platform::DirEntry> entries;
  if (platform::listDir(indexDir_, entries)) return;
  std::unordered_set<std::string> kept;
  for (const SearchTarget& t : targets_) kept.insert(textIndexFileName(t.filePath));
  for (const platform::DirEntry& e : entries) {
    if (isTextIndexFileName(e.name) && !kept.count(e.name)) {
      (void)platform::removeFile(platform::joinPath(indexDir_, e.name));
    }
  }
}

void ContentSearch::publish(SearchHit hit) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(hit));
  news(!std::exchange(anyHit_, true));
}

void ContentSearch::fileDone() {
  std::lock_guard lock(mu_);
  ++searched_;
  news(false);
}

void ContentSearch::news(bool urgent) {
  unseen_ = true;
  const auto now = std::chrono::steady_clock::now();
  if (!urgent && now - lastWake_ < kNewsInterval) return;
  lastWake_ = now;
  news_.notify_all();
}

void ContentSearch::cancel() {
  {
    std::lock_guard lock(mu_);
    if (running_ > 0 && searched_ < static_cast<std::int64_t>(targets_.size())) cancelled_ = true;
  }
  stop_.store(true);
  std::lock_guard join(joinMu_);
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

std::vector<SearchHit> ContentSearch::takeHits() {
  std::lock_guard lock(mu_);
  std::vector<SearchHit> out;
  out.swap(pending_);
  return out;
}

SearchProgress ContentSearch::progress() const {
  std::lock_guard lock(mu_);
  SearchProgress p;
  p.searched = searched_;
  p.total = static_cast<std::int64_t>(targets_.size());
  p.done = running_ == 0;
  p.cancelled = cancelled_;
  return p;
}

bool ContentSearch::waitForNews(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const bool news = news_.wait_for(lock, timeout, [this] { return unseen_; });
  unseen_ = false;
  return news;
}

}  // namespace korvel::history
