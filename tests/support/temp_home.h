#pragma once
// Test helpers: a temporary home directory that becomes the user's home for
// the test's lifetime, and small file utilities. Paths are UTF-8.
#include <functional>
#include <string>
#include <string_view>

namespace korvel::testing {

class TempHome {
 public:
  // Creates a fresh directory in the temporary directory, named
  // "korvel-home-<random>" followed by `nameSuffix` (which may hold spaces
  // and any Unicode), and makes it the home: HOME, and on Windows also
  // USERPROFILE. CLAUDE_CONFIG_DIR is unset meanwhile, so that claude's
  // store is the one under this home.
  explicit TempHome(std::string_view nameSuffix = {});
  ~TempHome();  // restores the variables and removes the directory tree
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  // `rel` joined to the home directory; its '/' separators become the
  // platform's.
  std::string at(std::string_view rel) const;

 private:
  std::string path_;
  std::string oldHome_, oldProfile_, oldClaudeConfig_;
  bool hadHome_ = false, hadProfile_ = false, hadClaudeConfig_ = false;
};

// Writes `content` to `path`, creating parent directories. `mode` is
// applied as far as the OS has modes (on Windows: read-only without the
// owner write bit).
void writeFile(const std::string& path, std::string_view content, unsigned mode = 0644);
std::string readFile(const std::string& path);

// Makes `link` a symbolic link to the directory `target`; false with the
// reason in `why` where this system cannot (Windows without developer mode
// or administrator rights, Wine).
bool makeDirSymlink(const std::string& target, const std::string& link, std::string& why);

#ifdef _WIN32
// The server end of a fresh named pipe (\\.\pipe\korvel-test-<random>),
// waiting for a client, for the object's lifetime.
class NamedPipe {
 public:
  NamedPipe();
  ~NamedPipe();
  NamedPipe(const NamedPipe&) = delete;
  NamedPipe& operator=(const NamedPipe&) = delete;
  const std::string& path() const { return path_; }

 private:
  void* handle_ = nullptr;
  std::string path_;
};
#endif

// Puts `dir` first on PATH for the object's lifetime.
class PathPrepend {
 public:
  explicit PathPrepend(const std::string& dir);
  ~PathPrepend();
  PathPrepend(const PathPrepend&) = delete;
  PathPrepend& operator=(const PathPrepend&) = delete;

 private:
  std::string old_;
};

#ifndef _WIN32
// Runs `body` as a user without privileges: here when not root, else in a
// forked child that has dropped to "nobody" (65534). The body's result;
// 99 when the child could not drop its privileges.
int runUnprivileged(const std::function<int()>& body);
// Gives `path` to the user runUnprivileged runs as.
void giveToUnprivileged(const std::string& path);
#endif

}  // namespace korvel::testing
