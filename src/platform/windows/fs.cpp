/*
 * Carries out the file operations through Win32: UTF-8 paths pass through widePath to the W
 * functions, and a failure becomes an Error holding the operation, the path and the system's text.
 * Whole-file writes go to a temporary file beside the target and then through replacePath, which
 * renamePath uses too. Directory listings share forEachEntry, and queries about a link's target
 * share fileInfo. The last error is per thread and later calls can overwrite it, so it has to be
 * read before cleanup. The file classes own their handle as an integer, with kNoHandle for none.
 */
#include "platform/fs.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/internal.h"
#include "platform/paths.h"
#include "platform/windows/wide.h"

namespace korvel::platform {
namespace {

// FILE_SHARE_DELETE is what lets others rename or delete a file while it is open here; without it
// their attempts fail with a sharing violation.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kReparseTagLxSymlink = 0xA000001D;  // a WSL symbolic link

// A UTF-8 path as the wide path that the W calls take: '/' turned into '\',
// and a long absolute path given the \\?\ prefix so that MAX_PATH does not
// apply to it.
std::wstring widePath(const std::string& path) {
  std::wstring w = win::toWide(path);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  // CreateDirectoryW allows MAX_PATH - 12 characters without the prefix.
  if (w.size() < MAX_PATH - 12 || w.rfind(L"\\\\?\\", 0) == 0 || w.rfind(L"\\\\.\\", 0) == 0)
    return w;
  // The prefix switches off the system's own path parsing, so the path must first be made absolute
  // with "." and ".." resolved. This first call returns the needed size including the NUL.
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  // On success the count excludes the NUL and is below the buffer size. A larger one means the
  // path outgrew the buffer between the calls; the path is then used without a prefix.
  if (n == 0 || n >= full.size()) return w;
  full.resize(n);
  // A network path needs its own form: \\server\share\x becomes \\?\UNC\server\share\x, the substr
  // dropping the two leading backslashes.
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

Error winError(const std::string& op, const std::string& path, DWORD err) {
  return Error(op + " " + path + ": " + win::errorText(err));
}

Error lastError(const std::string& op, const std::string& path) {
  return winError(op, path, ::GetLastError());
}

// A HANDLE closed when it goes out of scope.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE h_) : h(h_) {}
  ~Handle() {
    if (ok()) ::CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Win32 functions signal failure with either value, CreateFileW with INVALID_HANDLE_VALUE and
  // others with null, so both count as no handle.
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  // Hands ownership to the caller and leaves the destructor nothing to close, for when the handle
  // moves into an object or the result of closing it matters.
  HANDLE release() { return std::exchange(h, INVALID_HANDLE_VALUE); }
};

// Opens `path` for its attributes only, following links; directories too.
HANDLE openForAttributes(const std::wstring& wpath) {
  // A directory opens only with FILE_FLAG_BACKUP_SEMANTICS. As FILE_FLAG_OPEN_REPARSE_POINT is not
  // given, a link whose target is gone fails to open, which isDirectory and fileExists rely on.
  return ::CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

FileTime fromFileTime(const FILETIME& ft) {
  // FILETIME counts 100 ns ticks from 1601-01-01.
  constexpr std::int64_t kEpochDiff = 116444736000000000LL;  // 1601 -> 1970 in ticks
  std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                ft.dwLowDateTime) -
      kEpochDiff;
  std::int64_t sec = ticks / 10000000;
  std::int64_t rem = ticks % 10000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For ticks =
  // -1, sec 0 and rem -1 become sec -1 and rem 9999999, that is nsec 999999900, keeping nsec
  // within 0 to 999999999.
  if (rem < 0) {
    rem += 10000000;
    --sec;
  }
  return FileTime{sec, static_cast<std::int32_t>(rem * 100)};
}

// WriteFile counts in a DWORD, so data goes out in pieces of at most 1 GiB, moving on by what was
// really written. On false the last error is still WriteFile's, for the caller to read, and
// earlier pieces stay in the file.
bool writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD done = 0;
    if (!::WriteFile(h, data.data(), chunk, &done, nullptr)) return false;
    data.remove_prefix(done);
  }
  return true;
}

// Gives 12 hex digits from 6 bytes. Uniqueness is not promised, so callers open the resulting name
// with CREATE_NEW, which fails on a clash.
std::string randomSuffix() {
  unsigned char b[6];
  static const char* hex = "0123456789abcdef";
  std::string s;
  if (!randomBytes(b, sizeof b)) {
    // Not random, but still different between processes and calls.
    LARGE_INTEGER c{};
    ::QueryPerformanceCounter(&c);
    unsigned long long v = (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32) ^
                           static_cast<unsigned long long>(c.QuadPart);
    // Takes the low 48 bits of v: bytes 0 to 3 come from the counter alone, bytes 4 and 5 mix its
    // higher bits with the low 16 bits of the process id.
    for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

EntryKind kindOf(const WIN32_FIND_DATAW& d) {
  // dwReserved0 holds the reparse tag only when this attribute is set. The test comes before the
  // directory one because a link to a directory carries the directory attribute as well.
  if (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Symbolic links and junctions point elsewhere; other reparse points
    // (cloud placeholders, deduplicated files) are the file or directory
    // they look like.
    if (d.dwReserved0 == IO_REPARSE_TAG_SYMLINK || d.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT ||
        d.dwReserved0 == kReparseTagLxSymlink)
      return EntryKind::Symlink;
  }
  if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Directory;
  if (d.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
  return EntryKind::File;
}

// Calls `each(findData)` for every entry of `dir` but "." and "..".
template <typename F>
Error forEachEntry(const std::string& dir, F&& each) {
  std::wstring pattern = widePath(dir);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW d{};
  // FindExInfoBasic leaves out the short 8.3 names, which nothing here uses, and the large fetch
  // asks for more entries per query.
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch,
                                nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    // No entry at all (a drive's root can have no "." either).
    DWORD attrs = ::GetFileAttributesW(widePath(dir).c_str());
    // Not found is also what a missing folder can give, so only a path that proves to be a
    // directory counts as empty. The error was saved first because the attribute query can
    // overwrite it.
    if (err == ERROR_FILE_NOT_FOUND && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return {};
    return winError("open", dir, err);
  }
  do {
    std::wstring_view name = d.cFileName;
    // In a do loop, continue goes on to the FindNextFileW condition, so skipping an entry still
    // advances.
    if (name == L"." || name == L"..") continue;
    each(d);
  } while (::FindNextFileW(h, &d));
  // FindNextFileW returns false both at the end and on failure, and only this code tells them
  // apart; FindClose could overwrite it. After a failure, entries already passed to `each` stay
  // with the caller.
  DWORD err = ::GetLastError();
  ::FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return winError("read", dir, err);
  return {};
}

// Information about what `path` names, links followed.
bool fileInfo(const std::string& path, BY_HANDLE_FILE_INFORMATION& info, DWORD& err) {
  Handle h(openForAttributes(widePath(path)));
  if (!h.ok() || !::GetFileInformationByHandle(h.h, &info)) {
    // Read while the handle is still open, since its destructor runs CloseHandle afterwards.
    // Callers get the code through `err` and need not ask again.
    err = ::GetLastError();
    return false;
  }
  return true;
}

// Looks at the text after the last dot, ignoring ASCII case: "SETUP.EXE" is a program,
// "setup.exe.txt" is not.
bool isExecutableName(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext;
  for (char c : name.substr(dot + 1)) ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == "exe" || ext == "com" || ext == "bat" || ext == "cmd";
}

// Windows has no permission bits beyond read-only: a mode without the
// owner's write bit makes the file read-only, any other clears that.
bool applyMode(const std::wstring& wpath, unsigned mode) {
  DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  // Only the owner's write bit, 0200, counts: 0644 clears the read-only attribute and 0444 sets
  // it, while the other attributes are kept.
  DWORD want = (mode & 0200u) ? (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))
                              : (attrs | FILE_ATTRIBUTE_READONLY);
  if (want == attrs) return true;
  // Clearing read-only can leave no attribute at all, which Windows expresses as
  // FILE_ATTRIBUTE_NORMAL rather than zero.
  if (want == 0) want = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileAttributesW(wpath.c_str(), want) != 0;
}

// DeleteFileW refuses a read-only file, and applyMode may have just made the temporary file one,
// hence the second try with plain attributes. Failure is ignored because callers already have an
// error to report.
void removeQuietly(const std::wstring& wpath) {
  if (!::DeleteFileW(wpath.c_str())) {
    ::SetFileAttributesW(wpath.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(wpath.c_str());
  }
}

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// FileRenameInfoEx and its flags (Windows 10 1607 on); the headers declare
// them only when built for that version and later.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
// The system reads this as raw memory, so order and types of the members must match its own
// layout. FileName is only the start of a name that runs on past the struct.
struct RenameInfoEx {  // FILE_RENAME_INFO with its Flags member
  DWORD Flags;
  HANDLE RootDirectory;
  DWORD FileNameLength;
  WCHAR FileName[1];
};

// Renames `from` to `to` with POSIX semantics: a `to` that others hold open
// (with FILE_SHARE_DELETE, as every reader here does) is replaced all the
// same, and they go on reading the old file. Fails where the system or the
// file system has no such rename.
bool posixRename(const std::wstring& from, const std::wstring& to, DWORD& err) {
  // Renaming through a handle needs DELETE access. FILE_FLAG_OPEN_REPARSE_POINT makes a link
  // itself move, not what it points to.
  Handle h(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) {
    err = ::GetLastError();
    return false;
  }
  const DWORD nameBytes = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  // FileNameLength is in bytes without the NUL, but the buffer has room for it. A 10-character
  // name has length 20 and, with FileName at offset 20 in a 64-bit build, takes a 42-byte buffer.
  std::vector<unsigned char> buf(offsetof(RenameInfoEx, FileName) + nameBytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
  info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->RootDirectory = nullptr;
  info->FileNameLength = nameBytes;
  std::memcpy(info->FileName, to.c_str(), nameBytes + sizeof(wchar_t));
  if (!::SetFileInformationByHandle(h.h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()))) {
    err = ::GetLastError();
    return false;
  }
  return true;
}

// Moves `from` over `to`, replacing it. The POSIX rename first; where that
// is missing (older Windows, FAT volumes, Wine) MoveFileExW, which fails
// while anyone has `to` open, so a reader's brief hold is waited out for up
// to about two seconds. Returns 0 or the error of the last attempt.
DWORD replacePath(const std::wstring& from, const std::wstring& to, DWORD moveFlags) {
  DWORD err = 0;
  // Whatever made this fail, the move below is tried next, and its error replaces this one.
  if (posixRename(from, to, err)) return 0;
  constexpr int kAttempts = 100;
  constexpr DWORD kPauseMs = 20;
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), moveFlags)) return 0;
    err = ::GetLastError();
    // These two errors are what an open `to` can cause and may pass; anything else is returned
    // without waiting.
    if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) return err;
    // A read-only file or a directory in the way is refused for good.
    const DWORD attrs = ::GetFileAttributesW(to.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)))
      return err;
    // Checked before the pause, so 100 attempts have 99 pauses of 20 ms between them, 1980 ms in
    // all.
    if (attempt == kAttempts) return err;
    ::Sleep(kPauseMs);
  }
}

}  // namespace

// `out` is assigned only after the whole file was read, so it keeps its old content on failure.
Error readFile(const std::string& path, std::string& out) {
  // Shared for writing and deleting, so that a file being read can still be
  // appended to, renamed or replaced by its writer.
  Handle h(::CreateFileW(widePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return lastError("open", path);
  std::string data;
  LARGE_INTEGER size{};
  // The size only reserves memory. The loop reads until the end is reported, so a file that grows
  // meanwhile is not cut at this size.
  if (::GetFileSizeEx(h.h, &size) && size.QuadPart > 0)
    data.reserve(static_cast<std::size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.h, buf, sizeof buf, &n, nullptr)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      return winError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  out = std::move(data);
  return {};
}

// Creates the missing folders from the root down. If rootLength gives 3 for "C:\a\b", the passes
// create "C:\a" and then "C:\a\b"; a path that is only a root goes straight to the final check.
Error makeDirs(const std::string& path, unsigned /*mode: Windows has none*/) {
  if (path.empty()) return Error("mkdir: empty path");
  const std::size_t root = win::rootLength(path);
  std::size_t i = root;
  while (i <= path.size()) {
    std::size_t next = path.find_first_of("/\\", i);
    if (next == std::string::npos) next = path.size();
    if (next > i) {  // not an empty element between doubled separators
      const std::string cur = path.substr(0, next);
      const std::wstring wcur = widePath(cur);
      DWORD attrs = ::GetFileAttributesW(wcur.c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES && !::CreateDirectoryW(wcur.c_str(), nullptr)) {
        DWORD err = ::GetLastError();
        // Another process may create the folder between the attribute query and this call, which
        // is as good as creating it here.
        if (err != ERROR_ALREADY_EXISTS) return winError("mkdir", cur, err);
      }
    }
    i = next + 1;
  }
  // The loop accepts any existing element, even a file, so the full path is checked once more
  // before success is reported.
  DWORD attrs = ::GetFileAttributesW(widePath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return lastError("mkdir", path);
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return Error("mkdir " + path + ": not a directory");
  return {};
}

// Readers of `path` see the old content or the new, never a part, because the data is completed
// under another name first. Each failure after creation removes the temporary file.
Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                      Durability durability) {
  if (Error err = internal::injectedWriteFailure(path, data.size())) return err;
  std::string name = ".";
  name += baseName(path);
  name += ".tmp-";
  name += randomSuffix();
  // It lies in the target's own folder, as a rename cannot cross volumes. "notes.txt" gives
  // ".notes.txt.tmp-" and 12 hex digits.
  const std::string tmp = joinPath(dirName(path), name);
  const std::wstring wtmp = widePath(tmp);
  // A share mode of 0 keeps everyone else out while the data is written, and removeUnheldTempFile
  // depends on that to tell a file in use from a leftover.
  HANDLE h = ::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("create", tmp);
  auto fail = [&](const char* op) {
    // Must come first: closing and removing below can overwrite the last error.
    DWORD err = ::GetLastError();
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    removeQuietly(wtmp);
    return winError(op, tmp, err);
  };
  if (!writeAll(h, data)) return fail("write");
  // The flush has to precede the rename, so that the target's name does not come to stand for data
  // not yet on disk.
  if (durability == Durability::Synced && !::FlushFileBuffers(h)) return fail("sync");
  // h is reset before the result is known, so that fail() does not close it a second time.
  if (!::CloseHandle(std::exchange(h, INVALID_HANDLE_VALUE))) return fail("close");
  // Done before the rename, so the file appears under its final name with its read-only state
  // already set.
  if (!applyMode(wtmp, mode)) return fail("chmod");
  const DWORD flags =
      MOVEFILE_REPLACE_EXISTING | (durability == Durability::Synced ? MOVEFILE_WRITE_THROUGH : 0);
  if (DWORD err = replacePath(wtmp, widePath(path), flags)) {
    removeQuietly(wtmp);
    return winError("rename", path, err);
  }
  return {};
}

Error listDir(const std::string& dir, std::vector<DirEntry>& out) {
  out.clear();
  return forEachEntry(dir, [&](const WIN32_FIND_DATAW& d) {
    out.push_back({win::fromWide(d.cFileName), kindOf(d)});
  });
}

Error listDirTimes(const std::string& dir, std::vector<DirEntryTime>& out,
                   bool (*want)(std::string_view name, EntryKind kind)) {
  out.clear();
  return forEachEntry(dir, [&](const WIN32_FIND_DATAW& d) {
    std::string name = win::fromWide(d.cFileName);
    EntryKind kind = kindOf(d);
    // The filter runs before anything is appended or a link's target is opened, so unwanted
    // entries cost no further system call.
    if (!want(name, kind)) return;
    DirEntryTime& e = out.emplace_back();
    e.name = std::move(name);
    e.kind = kind;
    if (kind != EntryKind::Symlink) {
      e.hasModTime = true;
      e.modTime = fromFileTime(d.ftLastWriteTime);
      return;
    }
    // The find data describes the link itself; the time is the target's.
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD err = 0;
    // A link whose target cannot be opened stays in the list with hasModTime unset.
    if (fileInfo(joinPath(dir, e.name), info, err)) {
      e.hasModTime = true;
      e.modTime = fromFileTime(info.ftLastWriteTime);
    }
  });
}

Error modTime(const std::string& path, FileTime& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD err = 0;
  if (!fileInfo(path, info, err)) return winError("stat", path, err);
  out = fromFileTime(info.ftLastWriteTime);
  return {};
}

Error setModTime(const std::string& path, const FileTime& t) {
  constexpr std::int64_t kEpochDiff = 116444736000000000LL;  // 1970 -> 1601 in ticks
  // The reverse of fromFileTime. Ticks are 100 ns, so finer parts are dropped: 1 s and 250 ns is
  // stored as 10000002 ticks after 1970 and reads back as 200 ns.
  const std::uint64_t ticks = static_cast<std::uint64_t>(t.sec * 10000000 + t.nsec / 100 + kEpochDiff);
  FILETIME ft{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
  // FILE_FLAG_BACKUP_SEMANTICS lets this work on directories too. The null arguments to
  // SetFileTime leave creation and access times alone.
  Handle h(::CreateFileW(widePath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                         kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return lastError("open", path);
  if (!::SetFileTime(h.h, nullptr, nullptr, &ft)) return lastError("set time of", path);
  return {};
}

Error removeFile(const std::string& path) {
  if (!::DeleteFileW(widePath(path).c_str())) return lastError("remove", path);
  return {};
}

// MOVEFILE_COPY_ALLOWED is not passed, so moving a file to another volume fails instead of turning
// into a copy. An existing file at `to` is replaced.
Error renamePath(const std::string& from, const std::string& to) {
  if (DWORD err = replacePath(widePath(from), widePath(to), MOVEFILE_REPLACE_EXISTING)) {
    return Error("rename " + from + " " + to + ": " + win::errorText(err));
  }
  return {};
}

bool isDirectory(const std::string& path) {
  const std::wstring w = widePath(path);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return false;
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  Handle h(openForAttributes(w));  // a link: does its target exist?
  return h.ok();
}

bool fileExists(const std::string& path) {
  const std::wstring w = widePath(path);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  // Any failure of the query counts as absent, whatever its cause.
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  Handle h(openForAttributes(w));  // a link: does its target exist?
  return h.ok();
}

Error fileMode(const std::string& path, unsigned& mode) {
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD err = 0;
  if (!fileInfo(path, info, err)) return winError("stat", path, err);
  // Windows has no permission bits: made up from the read-only attribute,
  // with the execute bits for directories and programs.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    mode = 0755;
    return {};
  }
  mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444u : 0644u;
  // The execute bits come from the name alone: a read-only "run.exe" gives 0444 | 0111 = 0555, a
  // writable one 0755.
  if (isExecutableName(baseName(path))) mode |= 0111u;
  return {};
}

WritableFile::~WritableFile() {
  if (isOpen()) ::CloseHandle(asHandle(handle_));
}

// The source is left with kNoHandle, so exactly one of the two objects closes the handle.
WritableFile::WritableFile(WritableFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  // Without this test a self-move would close the handle it is about to keep.
  if (this != &other) {
    if (isOpen()) ::CloseHandle(asHandle(handle_));
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

Error WritableFile::write(std::string_view data) {
  if (!isOpen()) return Error("write " + path_ + ": file is closed");
  if (!writeAll(asHandle(handle_), data)) return lastError("write", path_);
  return {};
}

Error WritableFile::sync() {
  if (!isOpen()) return Error("sync " + path_ + ": file is closed");
  if (!::FlushFileBuffers(asHandle(handle_))) return lastError("sync", path_);
  return {};
}

Error WritableFile::close() {
  if (!isOpen()) return Error("close " + path_ + ": file is closed");
  // The handle is given up before the result is known, so after a failed close neither the
  // destructor nor a second close() touches it again.
  HANDLE h = asHandle(std::exchange(handle_, kNoHandle));
  if (!::CloseHandle(h)) return lastError("close", path_);
  return {};
}

std::string tempDir() {
  std::vector<wchar_t> buf(MAX_PATH + 1);
  DWORD n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  // When the buffer is too small the result is the size needed with the NUL, otherwise the length
  // without it, so only a larger value calls for a second try.
  if (n > buf.size()) {
    buf.resize(n);
    n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  }
  if (n == 0 || n > buf.size()) return "C:\\Windows\\Temp";
  // Trailing separators are cut next, but not into the root, as "C:" without its backslash would
  // mean the drive's current folder.
  std::string dir = win::fromWide(std::wstring_view(buf.data(), n));
  while (dir.size() > win::rootLength(dir) && win::isSep(dir.back())) dir.pop_back();
  return dir;
}

Error createTempFile(std::string_view pattern, WritableFile& out) {
  const std::string dir = tempDir();
  const auto [prefix, suffix] = internal::splitTempPattern(pattern);
  // CREATE_NEW never opens an existing file (or link); a clash is retried
  // with fresh random characters.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = joinPath(dir, prefix + randomSuffix() + suffix);
    HANDLE h = ::CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      // Assigning an empty object closes whatever file `out` held before. The new file is only
      // closed by its owner, not deleted, so removing it is up to the caller.
      out = WritableFile();
      out.handle_ = reinterpret_cast<std::intptr_t>(h);
      out.path_ = std::move(path);
      return {};
    }
    DWORD err = ::GetLastError();
    // Only a name clash is worth another attempt; a missing or forbidden folder would fail the
    // same way each time.
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return winError("open", path, err);
  }
  return Error("open " + joinPath(dir, std::string(pattern)) + ": no unused name found");
}

// The source is opened first, so a missing one leaves `dst` untouched. After that `dst` is emptied
// and written in place, and a failure midway leaves what was copied so far.
Error copyFile(const std::string& src, const std::string& dst, std::optional<unsigned> mode) {
  Handle in(::CreateFileW(widePath(src).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!in.ok()) return lastError("open", src);
  const std::wstring wdst = widePath(dst);
  Handle out(::CreateFileW(wdst.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.ok()) return lastError("open", dst);
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in.h, buf, sizeof buf, &n, nullptr)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return lastError("read", src);
    }
    if (n == 0) break;
    if (!writeAll(out.h, std::string_view(buf, n))) return lastError("write", dst);
  }
  if (!::FlushFileBuffers(out.h)) return lastError("sync", dst);
  // Closed by hand rather than by the destructor, because a late write error can surface here and
  // must reach the caller.
  if (!::CloseHandle(out.release())) return lastError("close", dst);
  if (mode && !applyMode(wdst, *mode)) return lastError("chmod", dst);
  return {};
}

InputFile::~InputFile() { close(); }

void InputFile::close() {
  if (isOpen()) ::CloseHandle(asHandle(handle_));
  handle_ = kNoHandle;
}

Error InputFile::open(const std::string& path) {
  // The file held before is closed even if opening the new one then fails.
  close();
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all;
  // anything that is not a file on a disk (a pipe, a console, a device) is
  // refused once open.
  Handle h(::CreateFileW(widePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return lastError("open", path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h.h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return Error("open " + path + ": not a regular file");
  }
  // Ownership passes to the object only after the checks; on the earlier returns the local Handle
  // closes the file.
  handle_ = reinterpret_cast<std::intptr_t>(h.release());
  return {};
}

// Returns the bytes read, 0 at the end and -1 on failure or when nothing is open. One call reads
// at most 1 GiB, so callers must expect fewer than n bytes.
long long InputFile::read(char* buf, std::size_t n) {
  if (!isOpen()) return -1;
  DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!::ReadFile(asHandle(handle_), buf, want, &got, nullptr)) {
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return static_cast<long long>(got);
}

long long InputFile::readAt(std::uint64_t offset, char* buf, std::size_t n) {
  if (!isOpen()) return -1;
  DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  DWORD got = 0;
  // On a handle opened for synchronous use this only supplies the start offset, split into two
  // 32-bit halves. The read also moves the file position, so a following read() continues behind
  // it.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (!::ReadFile(asHandle(handle_), buf, want, &got, &at)) {
    // With an explicit offset, reading at or past the end is reported as this error rather than as
    // a success with 0 bytes.
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return static_cast<long long>(got);
}

Error fileIdentity(const std::string& path, FileIdentity& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD err = 0;
  if (!fileInfo(path, info, err)) return winError("stat", path, err);
  out.dev = info.dwVolumeSerialNumber;
  // The index is unique only within a volume, so dev and ino must be compared together.
  out.ino = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                       info.nFileSizeLow);
  out.mtime = fromFileTime(info.ftLastWriteTime);
  return {};
}

Error setFileMode(const std::string& /*path*/, unsigned /*mode: Windows has none*/) { return {}; }

Error diskSpace(const std::string& path, DiskSpace& out) {
  Error injected;
  // When the hook takes the call, its result, error or none, is final and the system is not asked.
  if (internal::injectedDiskSpace(path, out, injected)) return injected;
  ULARGE_INTEGER avail{}, total{};
  if (!::GetDiskFreeSpaceExW(widePath(path).c_str(), &avail, &total, nullptr)) {
    return lastError("free space", path);
  }
  // This is what the calling user may still use, which a quota can make smaller than the free
  // space of the volume.
  out.available = avail.QuadPart;
  out.total = total.QuadPart;
  return {};
}

FileLock::~FileLock() { unlock(); }

void FileLock::unlock() {
  if (handle_ == kNoHandle) return;
  HANDLE h = asHandle(handle_);
  // The zeroed offset and length of 1 must match the range taken in lock(), or the unlock would
  // not apply to it.
  OVERLAPPED ov{};
  ::UnlockFileEx(h, 0, 1, 0, &ov);
  ::CloseHandle(h);
  handle_ = kNoHandle;
}

Error FileLock::lock(const std::string& lockPath, std::chrono::milliseconds limit) {
  unlock();
  // Everyone may open the lock file; only the byte-range lock decides who holds it. The file is
  // created if missing and stays after unlock().
  HANDLE h = ::CreateFileW(widePath(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", lockPath);
  const ULONGLONG until = ::GetTickCount64() + static_cast<ULONGLONG>(limit.count());
  for (;;) {
    OVERLAPPED ov{};
    // Locks byte 0, which works on an empty file too, since a range may lie beyond the end.
    // Failing at once instead of blocking lets the loop keep to its time limit.
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) break;
    const DWORD err = ::GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      ::CloseHandle(h);
      return winError("lock", lockPath, err);
    }
    // Tested after the attempt, so a limit of 0 still tries once.
    if (::GetTickCount64() >= until) {
      ::CloseHandle(h);
      return Error("lock " + lockPath + ": held by another korvel");
    }
    ::Sleep(2);
  }
  // Stored only once the lock is held, so unlock() has no lock to release after a failed attempt.
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return {};
}

bool removeUnheldTempFile(const std::string& path) {
  // A writer has its temporary file open without sharing it, so deleting
  // it fails for as long as it is written.
  const std::wstring wpath = widePath(path);
  const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  // Directories and links are left alone; only a plain file is considered for deletion.
  if (attrs == INVALID_FILE_ATTRIBUTES ||
      (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return false;
  }
  return ::DeleteFileW(wpath.c_str()) != 0;
}

}  // namespace korvel::platform
