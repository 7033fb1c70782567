#include "support/ansi.h"

#include "platform/utf8.h"

namespace korvel::testing {

std::string stripAnsi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
      ++i;
      continue;
    }
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == ']') {
      i += 2;
      while (i < s.size() && s[i] != '\a' && !(s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\')) ++i;
      i += (i < s.size() && s[i] == '\a') ? 1 : 2;
      continue;
    }
    out += s[i++];
  }
  return out;
}

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

int plainWidth(std::string_view s) {
  // An independent copy of the width table, so tests do not measure the
  // code under test with itself.
  static constexpr struct {
    char32_t lo, hi;
  } kWide[] = {{0x1100, 0x115F}, {0x2329, 0x232A}, {0x2E80, 0x303E},   {0x3040, 0xA4CF},
               {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
               {0xFF01, 0xFF60}, {0xFFE0, 0xFFE6}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
  int w = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = utf8::decode(s, i);
    int cw = 1;
    for (auto r : kWide) {
      if (c >= r.lo && c <= r.hi) cw = 2;
    }
    w += cw;
  }
  return w;
}

}  // namespace korvel::testing
