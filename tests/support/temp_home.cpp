/*
 * Swaps process-wide state for the length of a test and puts it back afterwards: the home
 * variables with a fresh directory behind them, and PATH. Constructors save the old values before
 * they overwrite them and destructors write them back, so objects that overlap must end in reverse
 * order of creation. Paths travel as UTF-8 strings and become filesystem paths through u8path just
 * before use. The free functions read and write files, make directory links and run a body without
 * root rights.
 */
#include "support/temp_home.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "support/scoped_env.h"

#ifdef _WIN32
#include <windows.h>  // the named pipe
#endif

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

// A filesystem path from UTF-8 on every OS (a plain std::string would be
// read in the ANSI code page on Windows).
fs::path u8path(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

// Two digits for each byte, so randomHex(6) gives 12 characters. Throws when the platform has no
// random bytes to give.
std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (!platform::randomBytes(raw.data(), raw.size())) throw std::runtime_error("no random bytes");
  static const char* hex = "0123456789abcdef";
  std::string s;
  // The bytes are read as unsigned, since a negative char would index before the table. 0xAF gives
  // hex[10] and hex[15], "af".
  for (unsigned char c : raw) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

#ifdef _WIN32
constexpr char kPathListSep = ';';
#else
constexpr char kPathListSep = ':';
#endif

}  // namespace

TempHome::TempHome(std::string_view nameSuffix) {
  const fs::path tmp = u8path(platform::tempDir());
  // create_directory returns false without an error when the name is already a directory, and only
  // then is another random name tried. A real error throws at once; so does the 22nd collision,
  // when attempt is 21.
  for (int attempt = 0;; ++attempt) {
    fs::path dir = tmp / u8path("korvel-home-" + randomHex(6) + std::string(nameSuffix));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) {
      const std::u8string u8 = dir.u8string();
      path_.assign(u8.begin(), u8.end());
      break;
    }
    if (ec || attempt > 20)
      throw std::runtime_error("cannot create a temporary home: " + ec.message());
  }
  // Private, as mkdtemp would make it (no effect on Windows).
  fs::permissions(u8path(path_), fs::perms::owner_all);
  // Read before the variable is overwritten. The flag keeps "was unset" apart from "was empty", so
  // the destructor can remove the variable instead of setting it to "".
  if (auto h = platform::getEnv("HOME")) {
    hadHome_ = true;
    oldHome_ = *h;
  }
  setEnvVar("HOME", path_);
  // claude's sessions are under the home unless this says otherwise; a
  // value from the environment the tests run in must not move them.
  if (auto c = platform::getEnv("CLAUDE_CONFIG_DIR")) {
    hadClaudeConfig_ = true;
    oldClaudeConfig_ = *c;
  }
  setEnvVar("CLAUDE_CONFIG_DIR", std::nullopt);
#ifdef _WIN32
  // Windows programs take the home from USERPROFILE.
  if (auto p = platform::getEnv("USERPROFILE")) {
    hadProfile_ = true;
    oldProfile_ = *p;
  }
  setEnvVar("USERPROFILE", path_);
#endif
}

TempHome::~TempHome() {
  setEnvVar("HOME", hadHome_ ? std::optional<std::string>(oldHome_) : std::nullopt);
  setEnvVar("CLAUDE_CONFIG_DIR",
            hadClaudeConfig_ ? std::optional<std::string>(oldClaudeConfig_) : std::nullopt);
#ifdef _WIN32
  setEnvVar("USERPROFILE", hadProfile_ ? std::optional<std::string>(oldProfile_) : std::nullopt);
#endif
  // From here on errors go to ec and are dropped, because a destructor must not throw. Cleaning up
  // is best effort.
  std::error_code ec;
  const fs::path root = u8path(path_);
  // Tests may leave read-only folders (POSIX) or read-only files (Windows)
  // behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows a link, so a link out of the tree would have its target
    // changed.
    if (it->is_symlink(ec)) continue;
    // Done before the iterator moves on, because that step opens the folder: one without read
    // permission gets it in time to be entered.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root, ec);
}

std::string TempHome::at(std::string_view rel) const {
  std::string r(rel);
  for (char& c : r)
    if (c == '/') c = platform::pathSeparator();
  return platform::joinPath(path_, r);
}

// The mode is set after the file is closed, so content can be written even when the mode is 0444,
// and the umask does not alter the result. Failing to create the parent directories throws; a
// failure to set the mode is ignored.
void writeFile(const std::string& path, std::string_view content, unsigned mode) {
  const fs::path p = u8path(path);
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  std::error_code ec;
  fs::permissions(p, static_cast<fs::perms>(mode & 07777u), ec);
}

// Reads bytes without newline translation. A file that cannot be opened gives an empty string,
// just as an empty file does.
std::string readFile(const std::string& path) {
  std::ifstream f(u8path(path), std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool makeDirSymlink(const std::string& target, const std::string& link, std::string& why) {
#ifdef _WIN32
  // libstdc++ has no symbolic links on Windows: made here, and checked,
  // because Wine's CreateSymbolicLinkW reports success and makes nothing.
  const std::wstring wt = u8path(target).wstring(), wl = u8path(link).wstring();
  if (!::CreateSymbolicLinkW(
          wl.c_str(), wt.c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    why = "CreateSymbolicLinkW failed with error " + std::to_string(::GetLastError());
    return false;
  }
  DWORD attrs = ::GetFileAttributesW(wl.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    why = "CreateSymbolicLinkW made no link";
    return false;
  }
  return true;
#else
  std::error_code ec;
  fs::create_directory_symlink(u8path(target), u8path(link), ec);
  // Set on success too, so `why` means something only when the result is false.
  why = ec.message();
  return !ec;
#endif
}

#ifdef _WIN32
NamedPipe::NamedPipe() : path_("\\\\.\\pipe\\korvel-test-" + randomHex(8)) {
  // Widens byte by byte, which is right only because the name is a fixed ASCII prefix and hex
  // digits.
  std::wstring w(path_.begin(), path_.end());  // ASCII
  HANDLE h = ::CreateNamedPipeW(w.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 4, 4096,
                                4096, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path_);
  handle_ = h;
}

NamedPipe::~NamedPipe() { ::CloseHandle(static_cast<HANDLE>(handle_)); }
#endif

// With PATH "/bin", the directory "/a" gives "/a:/bin" on POSIX.
PathPrepend::PathPrepend(const std::string& dir) {
  old_ = platform::getEnv("PATH").value_or("");
  setEnvVar("PATH", dir + kPathListSep + old_);
}

PathPrepend::~PathPrepend() { setEnvVar("PATH", old_); }

#ifndef _WIN32
// As root, the body runs in a copy of the process, so what it changes in memory is lost to the
// caller. Only its result returns, cut to the low 8 bits of an exit status; 98 means the child did
// not exit normally.
int runUnprivileged(const std::function<int()>& body) {
  if (::geteuid() != 0) return body();
  pid_t pid = ::fork();
  // The child leaves through _exit, so it neither runs the parent's exit handlers nor flushes its
  // copied stdio buffers a second time.
  if (pid == 0) {
    // The group goes first: once the user ID is no longer root, the process may not change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// Needed only as root; otherwise runUnprivileged stays with the current user, who keeps the path.
// The `!` is there because GCC warns about an unused result even behind a plain cast to void.
void giveToUnprivileged(const std::string& path) {
  if (::geteuid() == 0) (void)!::chown(path.c_str(), 65534, 65534);
}
#endif

}  // namespace korvel::testing
