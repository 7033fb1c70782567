#include "platform/cmdline.h"

namespace korvel::platform {

std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out;
  out.reserve(arg.size() + 2);
  out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // 2n+1 backslashes then a quote read back as n backslashes and a
      // literal quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled, so the quote ends
  // the argument instead of being taken literally.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  line += '"';
  for (char c : program) {
    if (c != '"') line += c;
  }
  line += '"';
  for (const auto& a : args) {
    line += ' ';
    line += quoteWindowsArg(a);
  }
  return line;
}

}  // namespace korvel::platform
