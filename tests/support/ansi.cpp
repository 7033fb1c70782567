/*
 * Reduces styled text to its visible characters and cuts text into lines, so tests can compare
 * plain strings. Each function makes one pass from left to right.
 */
#include "support/ansi.h"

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
      while (i < s.size() && s[i] != '\a' &&
             !(s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\'))
        ++i;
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

}  // namespace korvel::testing
