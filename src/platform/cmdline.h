#pragma once
// Building a Windows command line. CreateProcess takes the arguments as one
// string, which the started program's C runtime splits back into argv. The
// quoting here is the inverse of that splitting, so each argument arrives
// exactly as given. Pure string work; compiled on every OS so it is tested
// everywhere.
#include <string>
#include <string_view>
#include <vector>

namespace korvel::platform {

// One argument (not the program name) quoted for the C runtime's splitting:
// left as is when it has no space, tab, newline or quote and is not empty;
// otherwise put in quotes, with every quote preceded by a backslash and the
// backslashes right before a quote (or before the closing quote) doubled.
std::string quoteWindowsArg(std::string_view arg);

// The whole command line: the program name, then the arguments, separated
// by single spaces. The program name is always put in plain quotes (the
// runtime reads argv[0] up to the next quote, with no backslash rules); a
// Windows path cannot contain a quote.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace korvel::platform
