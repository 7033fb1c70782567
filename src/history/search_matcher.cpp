#include "history/search_matcher.h"

#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "history/json_string.h"
#include "platform/simd.h"
#include "platform/utf8.h"

namespace korvel::history {
namespace {

constexpr std::size_t npos = std::string_view::npos;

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
  // Never destroyed: a search's workers may still be ending when the
  // process exits, after static destructors have run.
  static const FoldTable& get() {
    static const FoldTable* const table = new FoldTable();
    return *table;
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

}  // namespace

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

namespace {

inline bool sameAt(const char* p, const RawKey& k, std::size_t from) {
  for (std::size_t j = from; j < k.bytes.size(); ++j) {
    if (static_cast<char>(p[j] | k.fold[j]) != k.bytes[j]) return false;
  }
  return true;
}

}  // namespace

// The key's first and last bytes are compared 16 positions at a time; only
// positions where both agree are compared in full.
std::size_t findKey(const char* p, std::size_t n, const RawKey& k) {
  const std::size_t m = k.bytes.size();
  if (m == 0 || n < m) return m == 0 ? 0 : npos;
  std::size_t i = 0;
#if defined(KORVEL_SIMD_SSE2)
  const __m128i first = _mm_set1_epi8(k.bytes[0]);
  const __m128i last = _mm_set1_epi8(k.bytes[m - 1]);
  const __m128i firstFold = _mm_set1_epi8(k.fold[0]);
  const __m128i lastFold = _mm_set1_epi8(k.fold[m - 1]);
  const bool sse2 = platform::useSSE2();
  for (; sse2 && i + m - 1 + 16 <= n; i += 16) {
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

namespace {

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

}  // namespace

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
#if defined(KORVEL_SIMD_SSE2)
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
#if defined(KORVEL_SIMD_SSE2)
    const platform::Simd level = platform::simd();
    if (level >= platform::Simd::SSE2 && simd_ && !k.bytes.empty() && withLeads([&](auto leads) {
#if defined(KORVEL_SIMD_AVX2)
          if (level == platform::Simd::AVX2) return scanAVX2<leads()>(p, n, k, i);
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
#if defined(KORVEL_SIMD_SSE2)
    const bool sse2 = simd_ && platform::useSSE2();
    for (; sse2 && i + 17 <= n; i += 16) {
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
#if defined(KORVEL_SIMD_SSE2)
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

#if defined(KORVEL_SIMD_AVX2)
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
#if defined(KORVEL_SIMD_SSE2)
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

RawMatcher::RawMatcher(const Query& q) {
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

std::size_t RawMatcher::nextCandidate(const char* p, std::size_t n) const {
  if (keys_.empty()) return 0;
  const RawKey& lead = keys_.front();
  std::size_t at = lead.ascii ? lead.folds->findWithKey(p, n, lead) : findKey(p, n, lead);
  if (escapes_) {
    const std::size_t e = findNonASCIIEscape(p, std::min(n, at));
    if (e != npos) at = e;
  }
  return at;
}

bool RawMatcher::mayHold(std::string_view line) const {
  std::optional<bool> escaped;  // whether the line holds a \u escape of a character outside ASCII
  for (const RawKey& k : keys_) {
    if (findKey(line.data(), line.size(), k) != npos) continue;
    if (k.nonASCII) {
      if (!escaped) escaped = findNonASCIIEscape(line.data(), line.size()) != npos;
      if (*escaped) continue;
    }
    if (k.ascii && k.folds->find(line.data(), line.size()) != npos) continue;
    return false;
  }
  return true;
}

// Whether the key occurs in `raw` (a JSON string's contents) where a
// character starts, not inside an escape.
bool RawMatcher::foundIn(std::string_view raw, const RawKey& k) const {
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

RawMatcher::Verdict RawMatcher::judge(std::string_view raw, bool user, UserTextForm form) const {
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

}  // namespace korvel::history
