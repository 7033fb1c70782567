#include "tui/width.h"

#include "platform/utf8.h"

namespace korvel::tui {

int runeWidth(char32_t r) {
  if (r < 0x1100) return 1;
  if (r <= 0x115F) return 2;
  if (r == 0x2329 || r == 0x232A) return 2;
  if (r >= 0x2E80 && r <= 0xA4CF) return r == 0x303F ? 1 : 2;
  if (r >= 0xAC00 && r <= 0xD7A3) return 2;
  if (r >= 0xF900 && r <= 0xFAFF) return 2;
  if (r >= 0xFE10 && r <= 0xFE19) return 2;
  if (r >= 0xFE30 && r <= 0xFE6F) return 2;
  if (r >= 0xFF01 && r <= 0xFF60) return 2;
  if (r >= 0xFFE0 && r <= 0xFFE6) return 2;
  if (r >= 0x20000 && r <= 0x2FFFD) return 2;
  if (r >= 0x30000 && r <= 0x3FFFD) return 2;
  return 1;
}

std::size_t escapeLength(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size() || s[i] != '\x1b') return 0;
  char kind = s[i + 1];
  std::size_t j = i + 2;
  if (kind == '[') {
    // Parameter and intermediate bytes, then one final byte 0x40..0x7E.
    while (j < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[j++]);
      if (c >= 0x40 && c <= 0x7E) break;
    }
    return j - i;
  }
  if (kind == ']') {
    while (j < s.size()) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
      ++j;
    }
    return j - i;
  }
  return 0;
}

int stringWidth(std::string_view s) {
  int w = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\x1b') {
      if (std::size_t n = escapeLength(s, i)) {
        i += n;
        continue;
      }
    }
    if (c < 0x80) {
      ++w;
      ++i;
      continue;
    }
    w += runeWidth(utf8::decode(s, i));
  }
  return w;
}

}  // namespace korvel::tui
