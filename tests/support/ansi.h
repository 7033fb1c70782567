#pragma once
// Test helpers for styled text: strip the escape sequences, split lines.
#include <string>
#include <string_view>
#include <vector>

namespace korvel::testing {

// `s` without its CSI (ESC [ ... final byte) and OSC (ESC ] ... BEL/ST)
// sequences.
std::string stripAnsi(std::string_view s);

// `s` split at line feeds (an empty text gives one empty line).
std::vector<std::string> splitLines(std::string_view s);

}  // namespace korvel::testing
