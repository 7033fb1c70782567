#pragma once
// Literal strings for the shells that run korvel's launch scripts: a value
// written this way reaches the program exactly, and no character in it is
// interpreted by the shell.
#include <string>
#include <string_view>

namespace korvel::app {

// A PowerShell single-quoted string. PowerShell takes the typographic single
// quotes U+2018..U+201B as quote characters too, so each of them is doubled
// like the ASCII one.
std::string psLiteral(std::string_view s);

// A bash single-quoted word; each single quote becomes '\'' (close, escaped
// quote, reopen).
std::string bashLiteral(std::string_view s);

}  // namespace korvel::app
