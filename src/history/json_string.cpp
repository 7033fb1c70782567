#include "history/json_string.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/simd.h"
#include "platform/utf8.h"

namespace korvel::history {
namespace {

constexpr std::size_t kBlock = 64;

// One bit per byte of a 64-byte block, bit i for byte i.
struct Masks {
  std::uint64_t quote = 0, backslash = 0;
  std::uint64_t control = 0, high = 0;  // only when checking
};

template <bool kCheck>
Masks plainMasksOf(const char* p) {
  Masks m;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const auto u = static_cast<unsigned char>(p[i]);
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (u == '"') m.quote |= bit;
    if (u == '\\') m.backslash |= bit;
    if (kCheck && u < 0x20) m.control |= bit;
    if (kCheck && u >= 0x80) m.high |= bit;
  }
  return m;
}

#if defined(KORVEL_SIMD_SSE2)
template <bool kCheck>
Masks sse2MasksOf(const char* p) {
  Masks m;
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), low = _mm_set1_epi8(0x20);
  const auto bits = [](__m128i eq) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(eq)));
  };
  const auto lane = [&](const char* q, unsigned shift) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    m.quote |= bits(_mm_cmpeq_epi8(v, quote)) << shift;
    m.backslash |= bits(_mm_cmpeq_epi8(v, backslash)) << shift;
    if constexpr (kCheck) {
      const std::uint64_t high = bits(v);
      m.high |= high << shift;
      m.control |= (bits(_mm_cmplt_epi8(v, low)) & ~high) << shift;  // signed: below 0x20, or from 0x80 up
    }
  };
  lane(p, 0);
  lane(p + 16, 16);
  lane(p + 32, 32);
  lane(p + 48, 48);
  return m;
}
#endif

template <bool kCheck>
Masks masksOf(const char* p, [[maybe_unused]] bool sse2) {
#if defined(KORVEL_SIMD_SSE2)
  if (sse2) return sse2MasksOf<kCheck>(p);
#endif
  return plainMasksOf<kCheck>(p);
}

// The bits below bit n (n up to 64).
std::uint64_t below(std::size_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

// The escape whose backslash is at q: one a strict reader takes, and not
// of a surrogate.
bool goodEscape(const char* q, const char* end) {
  if (end - q < 2) return false;
  switch (q[1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return true;
    case 'u': {
      if (end - q < 6) return false;
      for (int k = 2; k < 6; ++k) {
        if (!isHexDigit(q[k])) return false;
      }
      const char second = static_cast<char>(q[3] | 0x20);
      const bool surrogate = (q[2] | 0x20) == 'd' && (second == '8' || second == '9' || (second >= 'a' && second <= 'f'));
      return !surrogate;
    }
    default:
      return false;
  }
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Checks the run of bytes from 0x80 up that starts at q; the place after it,
// or nullptr when it is not UTF-8.
const char* utf8Run(const char* q, const char* end) {
  while (q < end) {
    const auto b0 = static_cast<unsigned char>(*q);
    if (b0 < 0x80) return q;
    const auto left = end - q;
    const auto at = [&](int k) { return static_cast<unsigned char>(q[k]); };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (left < 2 || !continuation(at(1))) return nullptr;
      q += 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (left < 3 || !continuation(at(1)) || !continuation(at(2))) return nullptr;
      if ((b0 == 0xE0 && at(1) < 0xA0) || (b0 == 0xED && at(1) > 0x9F)) return nullptr;  // overlong, surrogate
      q += 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (left < 4 || !continuation(at(1)) || !continuation(at(2)) || !continuation(at(3))) return nullptr;
      if ((b0 == 0xF0 && at(1) < 0x90) || (b0 == 0xF4 && at(1) > 0x8F)) return nullptr;  // overlong, too large
      q += 4;
    } else {
      return nullptr;
    }
  }
  return q;
}

template <bool kCheck>
class StringScan {
 public:
  const char* run(const char* p, const char* end) {
    for (; end - p >= static_cast<std::ptrdiff_t>(kBlock); p += kBlock) {
      const Step s = block(p, end);
      if (s != Step::Continue) return s == Step::Found ? found_ : nullptr;
    }
    if (p == end) return nullptr;
    // The last bytes, padded with quotes: a quote found in the padding
    // means the string does not end in these bytes.
    char tail[kBlock];
    const auto n = static_cast<std::size_t>(end - p);
    std::memcpy(tail, p, n);
    std::memset(tail + n, '"', kBlock - n);
    checkedTo_ = checkedTo_ > p ? tail + (checkedTo_ - p) : nullptr;  // never left pointing into p's bytes
    if (block(tail, tail + n) != Step::Found) return nullptr;
    const auto at = static_cast<std::size_t>(found_ - tail);
    return at < n ? p + at : nullptr;
  }

 private:
  enum class Step { Continue, Found, Fault };

  // The block at p (64 bytes readable), `end` the end of the string's bytes.
  Step block(const char* p, const char* end) {
    const Masks m = masksOf<kCheck>(p, sse2_);
    // Runs of backslashes: in a run that starts at an even place, the
    // backslashes at even places start escapes, and the byte after the run
    // is escaped when it is at an odd place (the run's length is odd);
    // likewise for odd starts. Adding a run's first bit to it clears the
    // run and sets the bit after it. A byte escaped from the last block is
    // out of the runs.
    constexpr std::uint64_t kEven = 0x5555555555555555u, kOdd = ~kEven;
    const std::uint64_t carried = carry_ ? 1 : 0;
    const std::uint64_t b = m.backslash & ~carried;
    std::uint64_t escaped = carried, escapes = 0;
    carry_ = false;
    if (b != 0) {
      const std::uint64_t starts = b & ~(b << 1);
      const std::uint64_t afterEven = b + (starts & kEven);
      const std::uint64_t afterOdd = b + (starts & kOdd);
      carry_ = afterOdd < b;  // an odd run that starts at an odd place ends the block
      escaped |= (afterEven & ~b & kOdd) | (afterOdd & ~b & kEven);
      escapes = (b & ~afterEven & kEven) | (b & ~afterOdd & kOdd);
    }
    const std::uint64_t quotes = m.quote & ~escaped;
    const std::size_t stop = quotes != 0 ? static_cast<std::size_t>(std::countr_zero(quotes)) : kBlock;
    if constexpr (kCheck) {
      const std::uint64_t inside = below(stop);
      if ((m.control & inside) != 0) return Step::Fault;
      for (std::uint64_t e = escapes & inside; e != 0; e &= e - 1) {
        if (!goodEscape(p + std::countr_zero(e), end)) return Step::Fault;
      }
      std::uint64_t high = m.high & inside;
      if (checkedTo_ > p) high &= ~below(static_cast<std::size_t>(checkedTo_ - p));
      while (high != 0) {
        const char* after = utf8Run(p + std::countr_zero(high), end);
        if (after == nullptr) return Step::Fault;
        checkedTo_ = after;
        high &= ~below(static_cast<std::size_t>(after - p));
      }
    }
    if (quotes == 0) return Step::Continue;
    found_ = p + stop;
    return Step::Found;
  }

  const bool sse2_ = platform::useSSE2();
  bool carry_ = false;               // the next block's first byte is escaped
  const char* checkedTo_ = nullptr;  // UTF-8 checked up to here
  const char* found_ = nullptr;
};

}  // namespace

const char* stringEnd(const char* p, const char* end) { return StringScan<false>().run(p, end); }

const char* checkedStringEnd(const char* p, const char* end) { return StringScan<true>().run(p, end); }

namespace {

// The four hex digits at s[i, i+4) as a number; none when they are not.
std::optional<char32_t> hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char h = s[k];
    if (!isHexDigit(h)) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
  }
  return v;
}

// The \u escape whose backslash is at s[i]: its code point (U+FFFD for a
// lone surrogate) and in `len` its bytes, 12 for an escaped pair; none
// when it is not four hex digits.
std::optional<char32_t> unicodeEscape(std::string_view s, std::size_t i, std::size_t& len) {
  len = 6;
  const std::optional<char32_t> hi = hex4(s, i + 2);
  if (!hi || *hi < 0xD800 || *hi > 0xDFFF) return hi;
  if (*hi <= 0xDBFF && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
    const std::optional<char32_t> lo = hex4(s, i + 8);
    if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
      len = 12;
      return 0x10000 + ((*hi - 0xD800) << 10) + (*lo - 0xDC00);
    }
  }
  return utf8::kReplacement;
}

}  // namespace

bool appendJSONText(std::string_view raw, std::string& out) {
  out.reserve(out.size() + raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto u = static_cast<unsigned char>(raw[i]);
    if (u >= 0x80) {
      utf8::append(out, utf8::decode(raw, i));
      continue;
    }
    if (u < 0x20) return false;
    if (u != '\\') {
      out += static_cast<char>(u);
      ++i;
      continue;
    }
    if (i + 1 >= raw.size()) return false;
    if (raw[i + 1] != 'u') {
      const char c = simpleEscape(raw[i + 1]);
      if (c == 0) return false;
      out += c;
      i += 2;
      continue;
    }
    std::size_t len = 0;
    const std::optional<char32_t> cp = unicodeEscape(raw, i, len);
    if (!cp) return false;
    utf8::append(out, *cp);
    i += len;
  }
  return true;
}

bool decodeJSONString(std::string_view data, std::string& out) {
  if (data.empty() || data[0] != '"') return false;
  const char* close = stringEnd(data.data() + 1, data.data() + data.size());
  if (close == nullptr) return false;
  std::string text;
  if (!appendJSONText(std::string_view(data.data() + 1, static_cast<std::size_t>(close - data.data() - 1)), text)) {
    return false;
  }
  out = std::move(text);
  return true;
}

bool repairJSONText(std::string_view text, std::string& out) {
  std::string fixed;
  std::size_t copied = 0;  // text[0, copied) is in `fixed` (once it is used)
  bool changed = false;
  const auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
    if (!changed) fixed.reserve(text.size() + 16);
    changed = true;
    fixed.append(text, copied, from - copied);
    fixed += with;
    copied = to;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x80) {
      const std::size_t at = i;
      if (utf8::decode(text, i) == utf8::kReplacement && i == at + 1) replace(at, i, "\xEF\xBF\xBD");
      continue;
    }
    if (u != '\\') {
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == 'u') {
      std::size_t len = 0;
      const std::optional<char32_t> cp = unicodeEscape(text, i, len);
      if (cp == utf8::kReplacement && len == 6 && hex4(text, i + 2) != char32_t{0xFFFD}) replace(i, i + 6, "\\ufffd");
      i += cp ? len : 2;
      continue;
    }
    i += 2;
  }
  if (!changed) return false;
  fixed.append(text, copied, text.size() - copied);
  out = std::move(fixed);
  return true;
}

void appendUnescaped(std::string_view raw, std::string& out) {
  out.reserve(out.size() + raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t esc = raw.find('\\', i);
    if (esc == std::string_view::npos) {
      out.append(raw, i);
      return;
    }
    out.append(raw, i, esc - i);
    const char c = esc + 1 < raw.size() ? raw[esc + 1] : '\\';
    i = esc + 2;
    if (c != 'u') {
      out += simpleEscape(c);  // the checked scan lets no other through
      continue;
    }
    char32_t cp = 0;
    for (std::size_t k = 0; k < 4 && i < raw.size(); ++k, ++i) {
      const char h = raw[i];
      cp = cp * 16 + static_cast<char32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    utf8::append(out, cp);
  }
}

}  // namespace korvel::history
