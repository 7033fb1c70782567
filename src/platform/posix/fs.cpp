/*
 * Implements the file services on POSIX system calls, turning errno into Error texts. Writing goes
 * through a shared loop that copes with short and interrupted writes, and new temporary names come
 * from random hex digits opened with O_EXCL. Atomic writes, the cleanup of leftover temporary
 * files and FileLock all rest on flock, whose lock lives as long as the open descriptor.
 * Descriptors are closed on the failure paths too, with errno saved first wherever cleanup could
 * change it.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <thread>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/crypto.h"
#include "platform/internal.h"
#include "platform/paths.h"

namespace korvel::platform {
namespace {

// The error number is a parameter, so a caller can save errno before a cleanup call overwrites it.
Error errnoError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

// write may accept fewer bytes than offered; if 4 of 10 are taken, the next round offers the
// remaining 6. On false, errno holds the cause and a first part of the data may already be in the
// file.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The directory-entry type of a file mode, for file systems whose listings
// leave it unknown.
unsigned char direntType(mode_t mode) {
  // Sockets, devices and FIFOs end as DT_UNKNOWN, which both listing functions report as
  // EntryKind::Other.
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  return DT_UNKNOWN;
}

std::string randomSuffix() {
  unsigned char b[6];
  static const char* hex = "0123456789abcdef";
  std::string s;
  // Six random bytes give 12 hex digits; without them the process id serves instead. Callers open
  // the name with O_EXCL, so a name already in use gives an error, not an overwrite.
  if (!randomBytes(b, sizeof b)) {
    s = std::to_string(::getpid());
    return s;
  }
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

}  // namespace

Error readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path, errno);
  std::string data;
  struct stat st {};
  // The size is just a hint to avoid regrowing the string. The loop below reads to the end, so a
  // file that grows meanwhile, or one that reports size 0 yet has content, is still read in full.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errnoError("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // `out` is assigned only here, so a failed read leaves the caller's string as it was.
  out = std::move(data);
  return {};
}

Error makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Error("mkdir: empty path");
  std::string cur;
  std::size_t i = 0;
  // Tries each prefix in turn: "/a/b" gives "" (skipped), "/a", then "/a/b". A trailing slash just
  // repeats the last directory, which then counts as existing.
  while (i <= path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    i = next + 1;
    if (cur.empty()) continue;  // leading '/'
    // An existing prefix is fine, also when another process has just made it. EEXIST does not tell
    // a directory from a file, so the end result is checked after the loop.
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return errnoError("mkdir", cur, errno);
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errnoError("mkdir", path, errno);
  if (!S_ISDIR(st.st_mode)) return Error("mkdir " + path + ": not a directory");
  return {};
}

Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                      Durability durability) {
  if (Error err = internal::injectedWriteFailure(path, data.size())) return err;
  // Built by appending: g++ 12 at -O3 warns (-Wrestrict, wrongly) on the
  // equivalent chain of operator+.
  std::string name = ".";
  name += baseName(path);
  name += ".tmp-";
  name += randomSuffix();
  // The temporary file sits beside its target because rename cannot cross file systems.
  const std::string tmp = joinPath(dirName(path), name);
  // 0600 keeps the unfinished content private to the owner until the final mode is set below.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("create", tmp, errno);
  // Held while it is written: a korvel starting meanwhile leaves it alone
  // (removeUnheldTempFile). Released when the descriptor is closed.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  // Saves errno before close and unlink can change it.
  auto fail = [&](const char* op) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return errnoError(op, tmp, e);
  };
  if (!writeAll(fd, data)) return fail("write");
  // The sync must come before the rename; otherwise the new name could reach the disk ahead of the
  // data.
  if (durability == Durability::Synced && ::fsync(fd) != 0) return fail("sync");
  // fchmod is not subject to the umask, so the file gets exactly `mode`.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod");
  // close can report a write error the system had deferred, so the rename waits for its result.
  // `fail` is not used from here on, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errnoError("close", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errnoError("rename", path, e);
  }
  return {};
}

Error listDir(const std::string& dir, std::vector<DirEntry>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errnoError("open", dir, errno);
  // Cleared only after the directory has opened; if opening fails, the caller's old list stays.
  out.clear();
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind = EntryKind::Other;
    unsigned char t = e->d_type;
    // Some file systems leave the type out of their listings. lstat keeps a link a link; if it
    // fails, the entry is listed as Other.
    if (t == DT_UNKNOWN) {
      struct stat st {};
      std::string full = joinPath(dir, name);
      if (::lstat(full.c_str(), &st) == 0) t = direntType(st.st_mode);
    }
    if (t == DT_REG)
      kind = EntryKind::File;
    else if (t == DT_DIR)
      kind = EntryKind::Directory;
    else if (t == DT_LNK)
      kind = EntryKind::Symlink;
    out.push_back({std::move(name), kind});
  }
  ::closedir(d);
  return {};
}

Error listDirTimes(const std::string& dir, std::vector<DirEntryTime>& out,
                   bool (*want)(std::string_view name, EntryKind kind)) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errnoError("open", dir, errno);
  out.clear();
  // This descriptor belongs to `d`: closedir closes it, so it must not be closed separately.
  const int dfd = ::dirfd(d);
  struct stat st {};
  while (struct dirent* e = ::readdir(d)) {
    // A view into readdir's entry, good only until the next readdir call; the name is copied below
    // for entries that are kept.
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char t = e->d_type;
    if (t == DT_UNKNOWN && ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      t = direntType(st.st_mode);
    }
    EntryKind kind = t == DT_REG   ? EntryKind::File
                     : t == DT_DIR ? EntryKind::Directory
                     : t == DT_LNK ? EntryKind::Symlink
                                   : EntryKind::Other;
    // Asked before the time is fetched, so an unwanted entry costs no second lookup.
    if (!want(name, kind)) continue;
    DirEntryTime& out1 = out.emplace_back();
    out1.name.assign(name);
    out1.kind = kind;
    // Flag 0 follows links, unlike the lookup above. A link whose target is missing stays in the
    // list with hasModTime false.
    if (::fstatat(dfd, e->d_name, &st, 0) == 0) {
      out1.hasModTime = true;
      out1.modTime.sec = st.st_mtim.tv_sec;
      out1.modTime.nsec = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
    }
  }
  ::closedir(d);
  return {};
}

Error modTime(const std::string& path, FileTime& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errnoError("stat", path, errno);
  out.sec = st.st_mtim.tv_sec;
  out.nsec = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  return {};
}

Error setModTime(const std::string& path, const FileTime& t) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays
  times[1].tv_sec = static_cast<time_t>(t.sec);
  times[1].tv_nsec = t.nsec;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return errnoError("utimensat", path, errno);
  return {};
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errnoError("remove", path, errno);
  return {};
}

Error renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    return Error("rename " + from + " " + to + ": " + std::strerror(e));
  }
  return {};
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // Also false when the path cannot be examined, for example without search permission on a
  // parent, and for a link whose target is missing.
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error fileMode(const std::string& path, unsigned& mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errnoError("stat", path, errno);
  // Drops the file-type bits: 0100644 becomes 0644.
  mode = static_cast<unsigned>(st.st_mode) & 07777u;
  return {};
}

WritableFile::~WritableFile() {
  // An error from this close is lost; callers that need to know call close() themselves first.
  if (isOpen()) ::close(static_cast<int>(handle_));
}

// The source is left without a handle, so its destructor does not close the descriptor now owned
// here.
WritableFile::WritableFile(WritableFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  // Without this test, moving a file onto itself would close it.
  if (this != &other) {
    if (isOpen()) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

Error WritableFile::write(std::string_view data) {
  if (!isOpen()) return Error("write " + path_ + ": file is closed");
  if (!writeAll(static_cast<int>(handle_), data)) return errnoError("write", path_, errno);
  return {};
}

Error WritableFile::sync() {
  if (!isOpen()) return Error("sync " + path_ + ": file is closed");
  if (::fsync(static_cast<int>(handle_)) != 0) return errnoError("sync", path_, errno);
  return {};
}

Error WritableFile::close() {
  if (!isOpen()) return Error("close " + path_ + ": file is closed");
  // The handle is cleared before closing, so the destructor cannot close the same number again
  // after the system has given it to another file.
  int fd = static_cast<int>(std::exchange(handle_, kNoHandle));
  // The descriptor is gone after close() even when it reports an error, so
  // it is never retried.
  if (::close(fd) != 0) return errnoError("close", path_, errno);
  return {};
}

std::string tempDir() {
  auto dir = getEnv("TMPDIR");
  if (dir && !dir->empty()) return *dir;
  return "/tmp";
}

Error createTempFile(std::string_view pattern, WritableFile& out) {
  const std::string dir = tempDir();
  const auto [prefix, suffix] = internal::splitTempPattern(pattern);
  // A clash with an existing name is retried with fresh random characters;
  // O_EXCL makes sure an existing file (or link) is never opened.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // "log-*.txt" becomes "log-", 12 hex digits and ".txt".
    std::string path = joinPath(dir, prefix + randomSuffix() + suffix);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Assigning an empty file closes whatever `out` still had open.
      out = WritableFile();
      out.handle_ = fd;
      out.path_ = std::move(path);
      return {};
    }
    // Other errors, such as a missing directory, would not go away with another name, so they end
    // the search at once.
    if (errno != EEXIST) return errnoError("open", path, errno);
  }
  return Error("open " + joinPath(dir, std::string(pattern)) + ": no unused name found");
}

Error copyFile(const std::string& src, const std::string& dst, std::optional<unsigned> mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errnoError("open", src, errno);
  // Opened after `src`, so a missing source never truncates an existing `dst`.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return errnoError("open", dst, e);
  }
  auto fail = [&](const char* op, const std::string& path) {
    int e = errno;
    ::close(out);
    ::close(in);
    return errnoError(op, path, e);
  };
  // Set before the first byte is copied, so the content never sits under the wrong permissions. A
  // mode without write permission is no obstacle, since `out` is already open for writing.
  if (mode && ::fchmod(out, static_cast<mode_t>(*mode)) != 0) return fail("chmod", dst);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read", src);
    }
    if (n == 0) break;
    if (!writeAll(out, std::string_view(buf, static_cast<std::size_t>(n))))
      return fail("write", dst);
  }
  Error result;
  // The error text is built before the two closes, which could change errno.
  if (::fsync(out) != 0) result = errnoError("sync", dst, errno);
  ::close(out);
  ::close(in);
  return result;
}

InputFile::~InputFile() { close(); }

// Harmless on a closed file, which open() and the destructor rely on.
void InputFile::close() {
  if (isOpen()) ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

Error InputFile::open(const std::string& path) {
  close();
  // O_NONBLOCK keeps the open itself from waiting on a FIFO; it is cleared
  // again once the file is known to be a regular one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errnoError("open", path, errno);
  // The check uses the open descriptor, not the path, so it concerns the very file that will be
  // read even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return errnoError("stat", path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("open " + path + ": not a regular file");
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  handle_ = fd;
  return {};
}

long long InputFile::read(char* buf, std::size_t n) {
  if (!isOpen()) return -1;
  for (;;) {
    ssize_t got = ::read(static_cast<int>(handle_), buf, n);
    // A count below `n` is passed on as it is; only 0 means the end of the file.
    if (got >= 0) return static_cast<long long>(got);
    if (errno != EINTR) return -1;
  }
}

long long InputFile::readAt(std::uint64_t offset, char* buf, std::size_t n) {
  if (!isOpen()) return -1;
  for (;;) {
    // pread leaves the file position alone, so nothing is sought here; the header still promises
    // no position, so callers must not count on it.
    ssize_t got = ::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<long long>(got);
    if (errno != EINTR) return -1;
  }
}

Error fileIdentity(const std::string& path, FileIdentity& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errnoError("stat", path, errno);
  out.dev = static_cast<std::uint64_t>(st.st_dev);
  out.ino = static_cast<std::uint64_t>(st.st_ino);
  out.size = static_cast<std::int64_t>(st.st_size);
  out.mtime.sec = st.st_mtim.tv_sec;
  out.mtime.nsec = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  return {};
}

Error setFileMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return errnoError("chmod", path, errno);
  return {};
}

Error diskSpace(const std::string& path, DiskSpace& out) {
  Error injected;
  // A test's answer replaces the system call altogether, its error included.
  if (internal::injectedDiskSpace(path, out, injected)) return injected;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return errnoError("statvfs", path, errno);
  // Block counts are in f_frsize units; f_bsize steps in when that is 0. With a unit of 4096, 1000
  // available blocks are 4,096,000 bytes.
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  // f_bavail leaves out blocks reserved for privileged users, so it can be lower than the free
  // space as a whole.
  out.available = static_cast<std::uint64_t>(st.f_bavail) * unit;
  out.total = static_cast<std::uint64_t>(st.f_blocks) * unit;
  return {};
}

FileLock::~FileLock() { unlock(); }

void FileLock::unlock() {
  if (handle_ == kNoHandle) return;
  ::close(static_cast<int>(handle_));  // also releases the lock
  handle_ = kNoHandle;
}

Error FileLock::lock(const std::string& lockPath, std::chrono::milliseconds limit) {
  // A lock already held is given up first, even if taking the new one then fails.
  unlock();
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errnoError("open", lockPath, errno);
  // The steady clock keeps the wait correct when the wall clock is changed.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // flock has no time-out of its own, so it is polled without blocking. The first try comes
    // before the deadline check: a limit of 0 still takes a free lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int e = errno;
    // A lock held elsewhere and an interrupted call are both tried again until the deadline;
    // anything else is final.
    if (e != EWOULDBLOCK && e != EINTR) {
      ::close(fd);
      return errnoError("lock", lockPath, e);
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::close(fd);
      return Error("lock " + lockPath + ": held by another korvel");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Stored only once the lock is taken, so held() is true just while this object owns it.
  handle_ = fd;
  return {};
}

bool removeUnheldTempFile(const std::string& path) {
  // O_NOFOLLOW refuses a link in place of the file, and O_NONBLOCK keeps the open from waiting on
  // a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool removed = false;
  // A writer holds its lock from the moment it has made the file.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Reached only with the lock in hand; a lock held by a writer makes flock fail at once and the
    // file stays. The lock is kept until after the unlink.
    removed = ::unlink(path.c_str()) == 0;
  }
  ::close(fd);
  return removed;
}

}  // namespace korvel::platform
