/*
 * Environment lookups, the running program's own path, and textual path handling with '/' as
 * separator. The path functions work on the string alone and never touch the disk, so "..", links
 * and missing files make no difference to them.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace korvel::platform {

// Copies the value, so a later change to the environment does not affect it. A variable set to
// nothing gives an empty string, not nullopt.
std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> homeDir() {
  auto h = getEnv("HOME");
  if (!h || h->empty()) return std::nullopt;
  return h;
}

std::optional<std::string> executablePath() {
  std::vector<char> buf(4096);
  // readlink adds no terminator and cuts a long path silently, so a completely filled buffer
  // counts as failure.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

char pathSeparator() { return '/'; }

// Exactly one slash is put at the joint: "a/" and "//b" give "a/b", and "a" with an empty b gives
// "a/". With an empty a, b comes back unchanged, leading slashes included.
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

// Cuts at the last slash without trimming first, so "a/b/" gives "a/b", whereas baseName drops
// trailing slashes and gives "b".
std::string dirName(std::string_view path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return std::string(path);
  return std::string(path.substr(pos + 1));
}

}  // namespace korvel::platform
