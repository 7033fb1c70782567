#pragma once
// Helpers shared by the Windows implementations: UTF-8 <-> UTF-16 and the
// text of a Win32 error code. Only src/platform/windows includes this.
#include <windows.h>

#include <string>
#include <string_view>

namespace korvel::platform::win {

// UTF-8 to UTF-16. Invalid bytes become U+FFFD.
inline std::wstring toWide(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
inline std::string fromWide(std::wstring_view w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                          nullptr);
  return s;
}

// The system's text for a Win32 error code, as UTF-8 without the trailing
// line break; "error N" when the system has none.
inline std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0,
      nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    std::wstring_view w(buf, n);
    while (!w.empty() &&
           (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.'))
      w.remove_suffix(1);
    text = fromWide(w);
  }
  if (buf != nullptr) ::LocalFree(buf);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

inline bool isSep(char c) { return c == '/' || c == '\\'; }

// Length of the root that starts `path`, separators being '/' or '\':
// 3 for "C:\", 2 for "C:" (relative to the drive's current directory), up to
// and including the separator after the share for "\\server\share\", the
// prefix and drive for "\\?\C:\", 1 for a single leading separator and 0
// for a relative path.
inline std::size_t rootLength(std::string_view path) {
  auto sep = [&](std::size_t i) { return i < path.size() && isSep(path[i]); };
  auto drive = [&](std::size_t i) {
    return i + 1 < path.size() && path[i + 1] == ':' &&
           ((path[i] >= 'A' && path[i] <= 'Z') || (path[i] >= 'a' && path[i] <= 'z'));
  };
  if (drive(0)) return sep(2) ? 3 : 2;
  if (sep(0) && sep(1)) {
    // The \\?\ and \\.\ prefixes: the drive after the prefix, ...
    if ((path.size() > 2 && (path[2] == '?' || path[2] == '.')) && sep(3)) {
      if (drive(4)) return sep(6) ? 7 : 6;
      // ... or for UNC and device names (\\.\pipe\x) the first element.
      std::size_t i = 4;
      while (i < path.size() && !sep(i)) ++i;
      return i < path.size() ? i + 1 : i;
    }
    // \\server\share\ (a UNC root)
    std::size_t i = 2;
    while (i < path.size() && !sep(i)) ++i;  // server
    if (i < path.size()) ++i;
    while (i < path.size() && !sep(i)) ++i;  // share
    return i < path.size() ? i + 1 : i;
  }
  return sep(0) ? 1 : 0;
}

}  // namespace korvel::platform::win
