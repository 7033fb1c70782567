#pragma once
// Test helpers: a temporary home directory that becomes $HOME for the test's
// lifetime, and small file utilities.
#include <string>
#include <string_view>

namespace korvel::testing {

class TempHome {
 public:
  TempHome();   // creates a fresh directory and sets HOME to it
  ~TempHome();  // restores HOME and removes the directory tree
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  // `rel` joined to the home directory.
  std::string at(std::string_view rel) const;

 private:
  std::string path_;
  std::string oldHome_;
  bool hadHome_ = false;
};

// Writes `content` to `path`, creating parent directories.
void writeFile(const std::string& path, std::string_view content, unsigned mode = 0644);
std::string readFile(const std::string& path);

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

}  // namespace korvel::testing
