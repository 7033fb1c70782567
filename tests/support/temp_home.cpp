#include "support/temp_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace korvel::testing {

TempHome::TempHome() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/korvel-home-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  if (const char* h = std::getenv("HOME")) {
    hadHome_ = true;
    oldHome_ = h;
  }
  ::setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (hadHome_) ::setenv("HOME", oldHome_.c_str(), 1);
  else ::unsetenv("HOME");
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

std::string TempHome::at(std::string_view rel) const {
  return path_ + "/" + std::string(rel);
}

void writeFile(const std::string& path, std::string_view content, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

PathPrepend::PathPrepend(const std::string& dir) {
  const char* p = std::getenv("PATH");
  old_ = p ? p : "";
  ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
}

PathPrepend::~PathPrepend() { ::setenv("PATH", old_.c_str(), 1); }

}  // namespace korvel::testing
