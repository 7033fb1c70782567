#pragma once
// Where things live: the home directory, the running executable, path joins.
// Paths are UTF-8 strings on every OS.
#include <optional>
#include <string>
#include <string_view>

namespace korvel::platform {

// The user's home directory ($HOME on POSIX); nullopt when unknown or empty.
std::optional<std::string> homeDir();

// Absolute path of the running executable; nullopt when the OS cannot tell.
std::optional<std::string> executablePath();

// The OS path separator ('/' on POSIX, '\\' on Windows).
char pathSeparator();

// `a` and `b` joined by one separator (no separator doubled).
std::string joinPath(std::string_view a, std::string_view b);

// Directory part of `path` ("." when it has none).
std::string dirName(std::string_view path);

// Last element of `path` by the platform's base-name rule: trailing
// separators dropped, "" gives ".", a bare root gives the separator.
std::string baseName(std::string_view path);

// A named environment variable, nullopt when unset.
std::optional<std::string> getEnv(const char* name);

}  // namespace korvel::platform
