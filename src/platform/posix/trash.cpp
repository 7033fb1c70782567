#include "platform/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/fs.h"
#include "platform/paths.h"

namespace korvel::platform {
namespace {

Error errnoError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

// A path as a .trashinfo file writes it: bytes outside the unreserved set
// and '/' as %XX.
std::string percentEncode(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The n-th name tried for `base` in the trash: the name itself, then
// "stem.2.ext", "stem.3.ext", ... (a leading dot is no extension's).
std::string candidateName(const std::string& base, int n) {
  if (n == 1) return base;
  const std::size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return base + "." + std::to_string(n);
  return base.substr(0, dot) + "." + std::to_string(n) + base.substr(dot);
}

// A folder of the trash: made for its owner alone when missing; refused
// when it is a link, not a folder or someone else's.
Error ownTrashFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errnoError("mkdir", dir, errno);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return errnoError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return Error(dir + " is not a trash folder of this user");
  return {};
}

// The top of the file system that holds `dir`: the last folder going up
// from it that is on device `dev`.
std::string topDirOf(std::string dir, dev_t dev) {
  while (dir != "/") {
    const std::string parent = dirName(dir);
    struct stat st{};
    if (::stat(parent.c_str(), &st) != 0 || st.st_dev != dev) break;
    dir = parent;
  }
  return dir;
}

struct TrashRoot {
  std::string dir;     // holds files/ and info/
  std::string topDir;  // empty for the home trash; else the paths in info are relative to it
};

// The trash a file on device `dev` at `path` goes to: the home trash when
// it is on the same file system, else the file system's own.
Error trashRootFor(const std::string& path, dev_t dev, TrashRoot& out) {
  const std::string home = homeTrashDir();
  if (!home.empty()) {
    if (Error e = makeDirs(home, 0700)) return e;
    struct stat st{};
    if (::stat(home.c_str(), &st) == 0 && st.st_dev == dev) {
      out = {home, {}};
      return {};
    }
  }
  const std::string top = topDirOf(dirName(path), dev);
  const std::string uid = std::to_string(::getuid());
  // An administrator's .Trash, shared by all (sticky, not a link), holds a
  // folder per user.
  const std::string shared = joinPath(top, ".Trash");
  struct stat st{};
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    const std::string mine = joinPath(shared, uid);
    if (!ownTrashFolder(mine)) {
      out = {mine, top};
      return {};
    }
  }
  const std::string mine = joinPath(top, ".Trash-" + uid);
  if (Error e = ownTrashFolder(mine)) return Error::wrap("no trash on the file system of " + path, e);
  out = {mine, top};
  return {};
}

std::string deletionDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Renames without replacing what is at `to`.
int renameNoReplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  struct stat st{};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

}  // namespace

std::string homeTrashDir() {
  std::optional<std::string> data = getEnv("XDG_DATA_HOME");
  if (!data || data->empty() || (*data)[0] != '/') {
    const std::optional<std::string> home = homeDir();
    if (!home) return {};
    data = joinPath(joinPath(*home, ".local"), "share");
  }
  return joinPath(*data, "Trash");
}

Error moveToTrash(const std::string& path, TrashedItem& out) {
  if (path.empty() || path[0] != '/') return Error("not an absolute path: " + path);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errnoError("stat", path, errno);
  TrashRoot root;
  if (Error e = trashRootFor(path, st.st_dev, root)) return e;
  const std::string files = joinPath(root.dir, "files");
  const std::string infos = joinPath(root.dir, "info");
  if (Error e = ownTrashFolder(files)) return e;
  if (Error e = ownTrashFolder(infos)) return e;

  std::string recorded = path;
  if (!root.topDir.empty() && root.topDir != "/") recorded = path.substr(root.topDir.size() + 1);
  else if (root.topDir == "/") recorded = path.substr(1);
  const std::string text = "[Trash Info]\nPath=" + percentEncode(recorded) +
                           "\nDeletionDate=" + deletionDate() + "\n";

  const std::string base = baseName(path);
  for (int n = 1; n < 10000; ++n) {
    const std::string name = candidateName(base, n);
    const std::string infoPath = joinPath(infos, name + ".trashinfo");
    const std::string target = joinPath(files, name);
    // The info file is made first and exclusively: whoever makes it owns the name.
    const int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errnoError("create", infoPath, errno);
    }
    struct stat taken{};
    if (::lstat(target.c_str(), &taken) == 0) {  // a file left without its info
      ::close(fd);
      ::unlink(infoPath.c_str());
      continue;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int writeErr = errno;
    if (::close(fd) != 0 || !written) {
      ::unlink(infoPath.c_str());
      return errnoError("write", infoPath, written ? errno : writeErr);
    }
    if (renameNoReplace(path, target) != 0) {
      const int err = errno;
      ::unlink(infoPath.c_str());
      return errnoError("move to the trash", path, err);
    }
    out = {path, target, infoPath};
    return {};
  }
  return Error("no free name in the trash for " + path);
}

Error restoreFromTrash(const TrashedItem& item) {
  if (item.trashed.empty()) return Error("not known where " + item.original + " went in the trash");
  struct stat st{};
  if (::lstat(item.original.c_str(), &st) == 0)
    return Error(item.original + " exists again; not replaced");
  if (::lstat(item.trashed.c_str(), &st) != 0)
    return errnoError("find in the trash", item.trashed, errno);
  if (Error e = makeDirs(dirName(item.original))) return e;
  if (renameNoReplace(item.trashed, item.original) != 0)
    return errnoError("put back", item.original, errno);
  if (!item.info.empty()) ::unlink(item.info.c_str());
  return {};
}

}  // namespace korvel::platform
