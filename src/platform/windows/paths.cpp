/*
 * Reads environment variables, finds the home directory and the running program, and joins and
 * splits paths. Texts from the system are UTF-16 and go back through win::fromWide; the buffers
 * for them grow until the answer fits. The path functions work on the text alone, accept both
 * separators and use win::rootLength to keep the root whole.
 */
#include "platform/paths.h"

#include <shlobj.h>
#include <windows.h>

#include <vector>

#include "platform/windows/wide.h"

namespace korvel::platform {
namespace {

// FOLDERID_Profile, spelled out so that no GUID library is needed.
constexpr GUID kFolderIdProfile = {
    0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}};

}  // namespace

std::optional<std::string> getEnv(const char* name) {
  const std::wstring wname = win::toWide(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // 0 is both "unset" and "set to the empty string".
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success n leaves out the NUL, so it is smaller than the buffer. After growing, the loop
    // asks again, since the variable may have changed meanwhile.
    if (n < buf.size()) return win::fromWide(std::wstring_view(buf.data(), n));
    buf.resize(n);  // n counts the terminating NUL here
  }
}

std::optional<std::string> homeDir() {
  // An empty USERPROFILE counts as unset.
  if (auto h = getEnv("USERPROFILE"); h && !h->empty()) return h;
  wchar_t* dir = nullptr;
  std::optional<std::string> out;
  if (SUCCEEDED(::SHGetKnownFolderPath(kFolderIdProfile, 0, nullptr, &dir)) && dir != nullptr &&
      dir[0] != L'\0') {
    out = win::fromWide(dir);
  }
  ::CoTaskMemFree(dir);
  return out;
}

std::optional<std::string> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A path that was cut off fills the buffer, so n equals its size then; the buffer doubles from
    // 260.
    if (n < buf.size()) return win::fromWide(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return std::nullopt;  // longer than any Windows path
    buf.resize(buf.size() * 2);
  }
}

char pathSeparator() { return '\\'; }

std::string joinPath(std::string_view a, std::string_view b) {
  // An empty `a` leaves `b` as it is, leading separators included.
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (!win::isSep(out.back())) out += '\\';
  while (!b.empty() && win::isSep(b.front())) b.remove_prefix(1);
  out += b;
  return out;
}

std::string dirName(std::string_view path) {
  const std::size_t root = win::rootLength(path);
  auto pos = path.find_last_of("/\\");
  // A separator inside the root does not split the path.
  if (pos == std::string_view::npos || pos < root) {
    if (root == 0) return ".";
    return std::string(path.substr(0, root));
  }
  return std::string(path.substr(0, pos));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  const std::size_t root = win::rootLength(path);
  while (path.size() > root && path.size() > 1 && win::isSep(path.back())) path.remove_suffix(1);
  // Trailing separators are gone by now, so "a\b\" gives "b".
  if (path.size() <= root) return std::string(path);  // a bare root
  auto pos = path.find_last_of("/\\");
  if (pos == std::string_view::npos || pos < root) return std::string(path.substr(root));
  return std::string(path.substr(pos + 1));
}

}  // namespace korvel::platform
