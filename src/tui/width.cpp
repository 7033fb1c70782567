/*
 * Finds escape sequences in UTF-8 text and measures or cleans what lies between them. scanEscape
 * looks at the introducer and hands control sequences to csiFrom and control strings to
 * stringFrom, which look for the end. The cleaning and measuring loops ask it first at each
 * position, skip the length it reports, and treat the bytes there as text only when that length is
 * 0. Nothing is kept between calls.
 */
#include "tui/width.h"

#include <utf8proc.h>

#include "platform/utf8.h"

namespace korvel::tui {
namespace {

constexpr unsigned char kEsc = 0x1B;

// The C1 control that the two bytes at `s[i]` encode in UTF-8 (0x80-0x9F),
// or 0.
unsigned c1At(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i]) != 0xC2 || i + 1 >= s.size()) return 0;
  const unsigned char b = static_cast<unsigned char>(s[i + 1]);
  return b >= 0x80 && b <= 0x9F ? b : 0;
}

// CSI from `j`, the first byte after its introducer.
Escape csiFrom(std::string_view s, std::size_t i, std::size_t j, bool sevenBit) {
  for (; j < s.size(); ++j) {
    const unsigned char b = static_cast<unsigned char>(s[j]);
    if (b >= 0x40 && b <= 0x7E) return {j + 1 - i, sevenBit && b == 'm'};
    if (b < 0x20 || b > 0x3F) return {j - i, false};  // malformed: ends here
  }
  return {s.size() - i, false};
}

// A control string (OSC, DCS, ...) from `j`, the first byte after its
// introducer, to its terminator.
Escape stringFrom(std::string_view s, std::size_t i, std::size_t j) {
  for (; j < s.size(); ++j) {
    const unsigned char b = static_cast<unsigned char>(s[j]);
    if (b == '\a') return {j + 1 - i, false};
    if (b == kEsc) {
      if (j + 1 < s.size() && s[j + 1] == '\\') return {j + 2 - i, false};
      // The ESC is left for the next scan, so a sequence that cuts this string short is still
      // recognised.
      return {j - i, false};
    }
    if (c1At(s, j) == 0x9C) return {j + 2 - i, false};
  }
  return {s.size() - i, false};
}

}  // namespace

int runeWidth(char32_t r) { return utf8proc_charwidth(static_cast<utf8proc_int32_t>(r)); }

// A result above 0 stays within `s`, and an ESC always gives at least 1, so callers can add the
// length to their position and are sure to advance.
Escape scanEscape(std::string_view s, std::size_t i) {
  if (i >= s.size()) return {};
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == kEsc) {
    if (i + 1 >= s.size()) return {1, false};
    const unsigned char kind = static_cast<unsigned char>(s[i + 1]);
    switch (kind) {
      case '[':
        return csiFrom(s, i, i + 2, true);
      case ']':
      case 'P':
      case 'X':
      case '^':
      case '_':
        return stringFrom(s, i, i + 2);
      default:
        break;
    }
    // In ESC ( B the loop passes "(", "B" is the final byte, and the length is 3.
    std::size_t j = i + 1;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
           static_cast<unsigned char>(s[j]) <= 0x2F) {
      ++j;
    }
    if (j >= s.size()) return {s.size() - i, false};
    const unsigned char fin = static_cast<unsigned char>(s[j]);
    if (fin >= 0x30 && fin <= 0x7E) return {j + 1 - i, false};
    return {j - i, false};  // ESC (and intermediates) before a byte of no sequence
  }
  switch (c1At(s, i)) {
    case 0x9B:
      return csiFrom(s, i, i + 2, false);
    case 0x90:
    case 0x98:
    case 0x9D:
    case 0x9E:
    case 0x9F:
      return stringFrom(s, i, i + 2);
    default:
      return {};
  }
}

std::size_t escapeLength(std::string_view s, std::size_t i) { return scanEscape(s, i).length; }

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Must come before the control-character test, which would drop the ESC alone and leave the
    // rest, such as "[1m", as visible text.
    if (std::size_t n = escapeLength(s, i)) {
      i += n;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t begin = i;
    char32_t r = utf8::decode(s, i);
    // C1 controls that start no sequence, such as U+0085, take two bytes and so get past the ASCII
    // test. decode has already moved `i` beyond them.
    if (r >= 0x80 && r <= 0x9F) continue;
    out.append(s.substr(begin, i - begin));
  }
  return out;
}

// Unlike printable, this keeps line feeds and other lone controls, and copies bytes without
// decoding them.
std::string stripEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = escapeLength(s, i)) {
      i += n;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// `i` must be inside `s` and not at an escape sequence: an ESC would count 0 here, but the bytes
// after it would count as text.
int widthAt(std::string_view s, std::size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c >= 0x20 && c != 0x7F ? 1 : 0;
  }
  return runeWidth(utf8::decode(s, i));
}

int stringWidth(std::string_view s) {
  int w = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = escapeLength(s, i)) {
      i += n;
      continue;
    }
    w += widthAt(s, i);
  }
  return w;
}

}  // namespace korvel::tui
