#include "platform/trash.h"

#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/windows/wide.h"

namespace korvel::platform {
namespace {

std::wstring fullPath(const std::wstring& path) {
  DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return path;
  full.resize(n);
  return full;
}

// The current user's SID as text ("S-1-5-21-..."); empty when unknown.
std::wstring userSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  std::wstring out;
  if (size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = text;
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return out;
}

// What a $I file of the Recycle Bin says: the original path and the time
// of the deletion. Version 1 (Windows Vista to 8) holds the path in 260
// characters, version 2 its length and then the path.
bool readRecycleRecord(const std::wstring& file, std::wstring& original, std::uint64_t& when) {
  std::string bytes;
  if (readFile(win::fromWide(file), bytes) || bytes.size() < 28) return false;
  std::uint64_t version = 0;
  std::memcpy(&version, bytes.data(), 8);
  std::memcpy(&when, bytes.data() + 16, 8);
  std::size_t start = 24;
  std::size_t chars = 260;
  if (version == 2) {
    std::uint32_t n = 0;
    std::memcpy(&n, bytes.data() + 24, 4);
    start = 28;
    chars = n;
  } else if (version != 1) {
    return false;
  }
  if (bytes.size() < start + chars * 2) return false;
  original.assign(chars, L'\0');
  std::memcpy(original.data(), bytes.data() + start, chars * 2);
  original.resize(std::wcslen(original.c_str()));
  return true;
}

// The Recycle Bin's record of the latest deletion of `full`: its $I and $R
// files. False when none is found (another kind of bin, as under Wine).
bool findInRecycleBin(const std::wstring& full, std::wstring& info, std::wstring& data) {
  wchar_t volume[MAX_PATH + 1];
  const std::wstring sid = userSid();
  if (sid.empty() || !::GetVolumePathNameW(full.c_str(), volume, MAX_PATH)) return false;
  std::wstring bin = volume;
  if (!bin.empty() && bin.back() != L'\\') bin += L'\\';
  bin += L"$Recycle.Bin\\" + sid + L"\\";
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW((bin + L"$I*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::uint64_t best = 0;
  bool found = false;
  do {
    std::wstring original;
    std::uint64_t when = 0;
    const std::wstring file = bin + fd.cFileName;
    if (!readRecycleRecord(file, original, when)) continue;
    if (::CompareStringOrdinal(original.c_str(), -1, full.c_str(), -1, TRUE) != CSTR_EQUAL)
      continue;
    if (found && when < best) continue;
    found = true;
    best = when;
    info = file;
    data = bin + L"$R" + std::wstring(fd.cFileName + 2);
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  return found;
}

}  // namespace

std::string homeTrashDir() { return {}; }

Error moveToTrash(const std::string& path, TrashedItem& out) {
  std::wstring wide = win::toWide(path);
  for (auto& c : wide)
    if (c == L'/') c = L'\\';
  const std::wstring full = fullPath(wide);
  if (::GetFileAttributesW(full.c_str()) == INVALID_FILE_ATTRIBUTES)
    return Error("move to the Recycle Bin " + path + ": " + win::errorText(::GetLastError()));
  std::wstring from = full;
  from.push_back(L'\0');  // the list ends with two
  SHFILEOPSTRUCTW op{};
  op.wFunc = FO_DELETE;
  op.pFrom = from.c_str();
  // FOF_WANTNUKEWARNING asks before a file that cannot go to the Recycle
  // Bin would be deleted for good.
  op.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI | FOF_WANTNUKEWARNING;
  const int rc = ::SHFileOperationW(&op);
  if (rc != 0 || op.fAnyOperationsAborted)
    return Error("move to the Recycle Bin " + path + ": error " + std::to_string(rc));
  out = {path, {}, {}};
  std::wstring info, data;
  if (findInRecycleBin(full, info, data)) {
    out.trashed = win::fromWide(data);
    out.info = win::fromWide(info);
  }
  return {};
}

Error restoreFromTrash(const TrashedItem& item) {
  if (item.trashed.empty())
    return Error("not found in the Recycle Bin: " + item.original + " (restore it from there)");
  const std::wstring original = win::toWide(item.original);
  if (::GetFileAttributesW(original.c_str()) != INVALID_FILE_ATTRIBUTES)
    return Error(item.original + " exists again; not replaced");
  if (Error e = makeDirs(dirName(item.original))) return e;
  if (!::MoveFileExW(win::toWide(item.trashed).c_str(), original.c_str(), 0))
    return Error("put back " + item.original + ": " + win::errorText(::GetLastError()));
  if (!item.info.empty()) ::DeleteFileW(win::toWide(item.info).c_str());
  return {};
}

}  // namespace korvel::platform
