/*
 * Wraps a value in single quotes for PowerShell or for bash, in one pass over its bytes; an empty
 * value gives just the two quotes.
 */
#include "app/shell_quote.h"

namespace korvel::app {

std::string psLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, since a signed char holding 0xE2 is negative and would never equal the constant.
    const auto c = static_cast<unsigned char>(s[i]);
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(s[i + 2]);
      if (last >= 0x98 && last <= 0x9B) {
        const std::string_view q = s.substr(i, 3);
        out += q;
        out += q;
        // The loop's own step passes the third byte.
        i += 2;
        continue;
      }
    }
    if (c == '\'') out += '\'';
    out += s[i];
  }
  out += '\'';
  return out;
}

std::string bashLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace korvel::app
