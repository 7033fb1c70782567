#pragma once
// File-system services. Files are read and written as bytes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace korvel::platform {

// Reads the whole file into `out`.
Error readFile(const std::string& path, std::string& out);

// Creates `path` and every missing parent with `mode` (POSIX; Windows
// directories have no mode).
Error makeDirs(const std::string& path, unsigned mode = 0755);

// Whether a write waits for the disk before the file takes its name.
enum class Durability {
  Synced,  // flushed to disk first: after a power loss, the old file or the new
  Cached,  // left to the system: a crash of the program never leaves half a
           // file, a power loss may (for files that are checked when read and
           // can be made again, where syncing thousands would take seconds)
};

// Writes `data` to `path` whole and atomically: a temporary file in the same
// directory is written, flushed to disk (as `durability` says), given `mode`
// and renamed over `path`. On failure the old file is left as it was and no
// temporary file remains. On Windows `mode` only decides the read-only
// attribute (set when it has no owner write bit), and replacing fails while
// another process has `path` open without sharing it for deletion.
Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644,
                      Durability durability = Durability::Synced);

// A point in time as the file system reports it.
struct FileTime {
  std::int64_t sec = 0;   // seconds since the Unix epoch
  std::int32_t nsec = 0;  // 0..999,999,999
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// Symlink also covers Windows junctions.
enum class EntryKind { File, Directory, Symlink, Other };

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;  // the entry's own kind; links not followed
};

// Lists `dir` (without "." and ".."), in no particular order.
Error listDir(const std::string& dir, std::vector<DirEntry>& out);

struct DirEntryTime {
  std::string name;
  EntryKind kind = EntryKind::Other;  // the entry's own kind; links not followed
  bool hasModTime = false;            // false when it could not be had
  FileTime modTime;                   // of what the entry names (links followed)
};

// Lists `dir` like listDir, with each entry's modification time, for the
// entries `want(name, kind)` asks for. Cheaper than modTime on each joined
// path: the times are asked relative to the open directory.
Error listDirTimes(const std::string& dir, std::vector<DirEntryTime>& out,
                   bool (*want)(std::string_view name, EntryKind kind));

// Modification time of `path` (links followed).
Error modTime(const std::string& path, FileTime& out);

// Sets the modification time of `path` (links followed).
Error setModTime(const std::string& path, const FileTime& t);

// Removes a file; an error when it could not be removed.
Error removeFile(const std::string& path);

// Renames `from` to `to`, replacing `to`.
Error renamePath(const std::string& from, const std::string& to);

bool fileExists(const std::string& path);

// Whether `path` names a directory (links followed).
bool isDirectory(const std::string& path);

// Permission bits (07777) of `path` (links followed). Windows has none; it
// reports 0644, or 0444 for a read-only file, plus 0111 for a directory or
// a program (.exe, .com, .bat, .cmd).
Error fileMode(const std::string& path, unsigned& mode);

// A file open for writing. The destructor closes it if still open.
class WritableFile {
 public:
  WritableFile() = default;
  ~WritableFile();
  WritableFile(WritableFile&& other) noexcept;
  WritableFile& operator=(WritableFile&& other) noexcept;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;

  bool isOpen() const { return handle_ != kNoHandle; }
  const std::string& path() const { return path_; }
  Error write(std::string_view data);
  Error sync();
  Error close();

 private:
  friend Error createTempFile(std::string_view pattern, WritableFile& out);
  static constexpr std::intptr_t kNoHandle = -1;
  std::intptr_t handle_ = kNoHandle;  // a descriptor (POSIX) or a HANDLE (Windows)
  std::string path_;
};

// The directory for temporary files, without a trailing separator. POSIX:
// $TMPDIR when set and not empty, else /tmp. Windows: GetTempPathW's answer
// (%TMP%, else %TEMP%, else the profile's or the Windows directory).
std::string tempDir();

// Creates a new file in tempDir() named from `pattern`, its last '*' replaced
// by random characters (appended when there is none). The file is always new
// and readable and writable by its owner only (on Windows: it takes the access
// rights of the user's temporary directory, private to that user).
Error createTempFile(std::string_view pattern, WritableFile& out);

// Copies the bytes of `src` to `dst`, creating or truncating it (0666 before
// the umask), flushes `dst` to the disk and closes both. With `mode`, `dst`
// gets exactly those permission bits (on Windows: read-only when `mode` has
// no owner write bit). A failure leaves whatever part of `dst` was written.
Error copyFile(const std::string& src, const std::string& dst,
               std::optional<unsigned> mode = std::nullopt);

// A regular file opened for reading, closed when destroyed. Opening anything
// else (a directory, a FIFO or named pipe, a device) fails, so a reader can
// never block on it or read without end. Others may still write, rename or
// delete the file while it is open.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  Error open(const std::string& path);
  // Reads up to `n` bytes into `buf`: the number read, 0 at the end of the
  // file, -1 on a read error.
  long long read(char* buf, std::size_t n);
  // Reads up to `n` bytes starting at byte `offset` of the file, as `read`
  // counts them (0 at or past the end). Where `read` goes next is not
  // defined afterwards: a file is read either in order or at offsets.
  long long readAt(std::uint64_t offset, char* buf, std::size_t n);
  bool isOpen() const { return handle_ != kNoHandle; }
  void close();

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  std::intptr_t handle_ = kNoHandle;  // a descriptor (POSIX) or a HANDLE (Windows)
};

// Identity of a file's current content as far as the file system tells:
// device and inode (on Windows the volume serial number and file index),
// size and modification time. Two equal identities mean the
// file was (almost certainly) not replaced or rewritten in between.
struct FileIdentity {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = -1;
  FileTime mtime;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of `path` (links followed); an error when it cannot be had.
Error fileIdentity(const std::string& path, FileIdentity& out);

// Sets the permission bits of `path` (links followed). Windows has none:
// nothing is done there.
Error setFileMode(const std::string& path, unsigned mode);

// Space on the file system holding `path`, in bytes.
struct DiskSpace {
  std::uint64_t available = 0;  // what this user may still write
  std::uint64_t total = 0;
};
Error diskSpace(const std::string& path, DiskSpace& out);

// An advisory lock between processes (and between threads, each holding a
// FileLock of its own), taken on a small lock file of its own: the file a
// lock guards is replaced by renames, so it cannot carry the lock itself.
// flock on POSIX, LockFileEx on Windows; the lock goes with the process, so
// a korvel killed while holding one never leaves it taken. The lock file is
// created (0600) when missing and never removed.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock on `lockPath`, waiting at most `limit` for another holder.
  Error lock(const std::string& lockPath, std::chrono::milliseconds limit);
  bool held() const { return handle_ != kNoHandle; }
  void unlock();

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  std::intptr_t handle_ = kNoHandle;
};

// Whether `name` is the name writeFileAtomic gives its temporary files:
// ".<name>.tmp-<random>".
bool isAtomicWriteTempName(std::string_view name);

// Removes the temporary file `path` of an atomic write unless a process is
// writing it right now (writeFileAtomic holds its temporary file for as long
// as it writes it). True when it was removed.
bool removeUnheldTempFile(const std::string& path);

// Seam for tests: when set, writeFileAtomic first asks `fail` with the path
// and the size to write, and fails with its error (writing nothing) when it
// gives one; a full file system is simulated so. Pass an empty function to
// restore normal writing.
using WriteFailure = std::function<Error(const std::string& path, std::size_t size)>;
void setWriteFailureForTesting(WriteFailure fail);

// Seam for tests: when set, diskSpace answers with it.
using DiskSpaceAnswer = std::function<Error(const std::string& path, DiskSpace& out)>;
void setDiskSpaceForTesting(DiskSpaceAnswer answer);

}  // namespace korvel::platform
