/*
 * Runs a Python HTTPS server beside the test and steers it through files: the route table goes out
 * as JSON, and the request log comes back as lines of text. Construction has a fixed order:
 * certificate, then log and routes, then the process, then the two ports it reports. Only after
 * that is the certificate handed to the HTTP client as an extra CA. The platforms differ in how
 * the server is started, watched and stopped, while URLs, routes and requests are handled by
 * shared code.
 */
#include "support/https_server.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http.h"
#include "platform/process.h"
#include "support/temp_home.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace korvel::testing {
namespace {

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

#ifndef _WIN32
std::string makeTempDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/korvel-https-XXXXXX";
  // mkdtemp writes the final name into its argument, so it gets a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}
#else
// The tests run under Wine: the server and openssl are Linux programs,
// started through their Z: paths. Wine starts them without a process handle
// or an exit code, so everything between the two sides goes through files,
// and the Linux side is given Unix paths.

std::string makeTempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "korvel-https-%08x", rd());
    std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
    std::error_code ec;
    // False covers both a name already taken and an error, so either one leads to another attempt
    // until the hundred are used up.
    if (std::filesystem::create_directory(dir, ec)) return dir.string();
  }
  throw std::runtime_error("cannot make a temporary directory");
}

std::string unixPath(const std::string& winPath) {
  using Fn = char*(__cdecl*)(const wchar_t*);
  // Looked up at run time because Wine's kernel32 exports this function and the one in Windows
  // does not; there the null check below stops the test with a clear message.
  static Fn fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (fn == nullptr) throw std::runtime_error("the test HTTPS server needs Wine");
  std::wstring w = std::filesystem::path(winPath).wstring();
  // The result is allocated on the process heap, so it is copied into a string and then released
  // with HeapFree.
  char* unix = fn(w.c_str());
  if (unix == nullptr) throw std::runtime_error("no Unix path for " + winPath);
  std::string out = unix;
  ::HeapFree(::GetProcessHeap(), 0, unix);
  return out;
}

// A Linux program, given as its Unix path, started without waiting for it.
void startLinuxProgram(const std::string& program, const std::vector<std::string>& args) {
  std::wstring cmd = L"Z:" + std::filesystem::path(program).wstring();
  for (wchar_t& c : cmd) c = c == L'/' ? L'\\' : c;
  for (const auto& a : args) {
    // Arguments are joined with plain spaces and no quoting, so one that would be split or misread
    // is refused. This includes paths below a temporary directory with a space in its name.
    if (a.find_first_of(" \t\"") != std::string::npos)
      throw std::runtime_error("argument needs quoting: " + a);
    cmd += L" " + std::filesystem::path(a).wstring();
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to its command line, hence the mutable buffer.
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
    throw std::runtime_error("cannot start " + program);
  if (pi.hThread != nullptr) ::CloseHandle(pi.hThread);
  if (pi.hProcess != nullptr) ::CloseHandle(pi.hProcess);
}

// Returns the path without the Z: prefix, because startLinuxProgram adds it. The list must not be
// empty: the error message reads its first entry.
std::string firstExisting(std::initializer_list<const char*> unixPaths) {
  for (const char* p : unixPaths) {
    std::wstring w = L"Z:" + std::filesystem::path(p).wstring();
    if (::GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES) return p;
  }
  throw std::runtime_error(std::string("not found: ") + *unixPaths.begin());
}

// Polls until `pred` holds; false when `limit` passed first.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock is read, so it is tested at least once whatever the
  // limit.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A missing file reads as empty, so a polling caller can start before the other side has created
// it.
std::string readIfThere(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return "";
  return readFile(path);
}

// One certificate for every server of the test process: Wine reads the
// trusted roots once per process, at the first certificate check, so a
// certificate made after that would never be trusted. The name 127.0.0.1 is
// in the certificate also as a DNS name, the only kind Wine compares.
// The key is RSA: Wine's check of an ECDSA signature fails when r or s is
// shorter than the curve (about one certificate in a hundred), which showed
// as a refused handshake in a random test.
struct ProcessCertificate {
  std::string dir, cert, key;
  ProcessCertificate() : dir(makeTempDir()) {
    cert = dir + "\\cert.pem";
    key = dir + "\\key.pem";
    // openssl is given the Unix name of the directory, while this process keeps using the Windows
    // one.
    const std::string u = unixPath(dir);
    startLinuxProgram(firstExisting({"/usr/bin/openssl", "/bin/openssl"}),
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", u + "/key.pem",
                       "-out", u + "/cert.pem.tmp", "-days", "2", "-subj", "/CN=127.0.0.1",
                       "-addext", "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1"});
    // openssl writes the key first, then the certificate.
    const bool made = waitFor(
        [&] {
          // The file can be seen while openssl is still writing it, so its existence proves
          // nothing; the closing line shows that the certificate is complete.
          return readIfThere(cert + ".tmp").find("-----END CERTIFICATE-----") != std::string::npos;
        },
        std::chrono::seconds(30));
    if (!made) throw std::runtime_error("openssl could not make a test certificate");
    std::filesystem::rename(cert + ".tmp", cert);
  }
  ~ProcessCertificate() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const ProcessCertificate& processCertificate() {
  // Made on first use and removed at process exit. If the constructor throws, the next call tries
  // again.
  static ProcessCertificate c;
  return c;
}

int gServersMade = 0;  // test servers started by this process
#endif

}  // namespace

#ifdef _WIN32
TestHttpsServer::TestHttpsServer() : dir_(makeTempDir()) {
  // Counted before the certificate and the start are attempted, so a server that fails there
  // counts too.
  ++gServersMade;
  const ProcessCertificate& pc = processCertificate();
  serverDir_ = unixPath(dir_);
  certFile_ = pc.cert;
  logFile_ = dir_ + "\\requests.log";
  routesFile_ = dir_ + "\\routes.json";
  portFile_ = dir_ + "\\ports";
  keepAlive_ = dir_ + "\\keep-alive";
  writeFile(logFile_, "");
  // Must exist before the server starts, since the server runs only while this file does.
  writeFile(keepAlive_, "");
  writeRoutes();

  const std::string script = std::string(KORVEL_SOURCE_DIR) + "/tests/support/https_server.py";
  const std::string certDir = unixPath(pc.dir);
  startLinuxProgram(
      firstExisting({"/usr/bin/python3", "/bin/python3"}),
      {script, serverDir_ + "/routes.json", certDir + "/cert.pem", certDir + "/key.pem",
       serverDir_ + "/requests.log", serverDir_ + "/ports", serverDir_ + "/keep-alive"});
  std::string ports;
  waitFor(
      [&] {
        ports = readIfThere(portFile_);
        // The line feed marks the line as complete; without this check, a port could be read with
        // its last digits missing.
        return ports.find('\n') != std::string::npos;
      },
      std::chrono::seconds(30));
  std::istringstream in(ports);
  if (!(in >> port_ >> plainPort_)) {
    std::error_code ec;
    // The destructor does not run when the constructor throws, so the file is removed here to end
    // a server that may have started after all.
    std::filesystem::remove(keepAlive_, ec);
    throw std::runtime_error("the test server did not start");
  }
  platform::setExtraCaFileForTesting(certFile_);
}

TestHttpsServer::~TestHttpsServer() {
  platform::setExtraCaFileForTesting("");
  std::error_code ec;
  std::filesystem::remove(keepAlive_, ec);
  // The server notices within a fraction of a second and removes its port
  // file as its last act.
  waitFor([&] { return !std::filesystem::exists(portFile_, ec); }, std::chrono::seconds(15));
  std::filesystem::remove_all(dir_, ec);
}
#else
TestHttpsServer::TestHttpsServer() : dir_(makeTempDir()) {
  serverDir_ = dir_;
  certFile_ = dir_ + "/cert.pem";
  logFile_ = dir_ + "/requests.log";
  routesFile_ = dir_ + "/routes.json";
  const std::string keyFile = dir_ + "/key.pem";

  // A fresh self-signed certificate for 127.0.0.1 on every run.
  platform::SpawnRequest gen{
      "openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", keyFile, "-out", certFile_, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1"},
      ""};
  // Waits for openssl to end, so the key and certificate are complete before the server is given
  // them.
  auto made = platform::runCapture(gen, std::chrono::seconds(30));
  if (!made.ok()) throw std::runtime_error("openssl could not make a test certificate");
  writeFile(logFile_, "");
  writeRoutes();

  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order they are added: the pipe must become standard output before its
  // original descriptor is closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  const std::string script = std::string(KORVEL_SOURCE_DIR) + "/tests/support/https_server.py";
  std::vector<std::string> args = {"python3", script, routesFile_, certFile_, keyFile, logFile_};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn call
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number itself instead of setting errno.
  int rc = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start python3");
  }
  pid_ = pid;

  // The first line names the two ports.
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  // One read may bring only part of the line, so reading goes on to the line feed. This process
  // has already closed its write end, so a server that dies early gives end of file here and not a
  // full time-out.
  while (line.find('\n') == std::string::npos) {
    // The 15 seconds apply to each wait, not to the whole loop.
    if (::poll(&p, 1, 15000) <= 0) break;
    char buf[64];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  std::istringstream in(line);
  // Time-out, end of file and read error all leave the loop the same way, and this parse decides
  // the outcome. On failure the child is stopped and reaped here, as no destructor will run.
  if (!(in >> port_ >> plainPort_)) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("the test server did not start");
  }
  platform::setExtraCaFileForTesting(certFile_);
}

TestHttpsServer::~TestHttpsServer() {
  platform::setExtraCaFileForTesting("");
  // With -1, kill would signal every process it may reach. Waiting after the signal reaps the
  // child and makes sure it has ended before its files are removed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

#endif

#ifdef _WIN32
bool TestHttpsServer::rerunAloneIfNeeded() {
  // The count includes the calling test's own server, so that server must be made before this
  // call. At 1 the test goes on; at 2 an earlier server came first and the test is run again.
  if (gServersMade <= 1) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return false;
  std::wstring self(32768, L'\0');
  // The call returns the length without the terminator, which trims the buffer to the path.
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  // The filter names exactly one test. The new process starts counting at zero, so with one server
  // made the count is 1 there and it does not start yet another process.
  std::wstring cmd =
      L"\"" + self + L"\" --gtest_filter=" +
      std::filesystem::path(std::string(info->test_suite_name()) + "." + info->name()).wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    ADD_FAILURE() << "cannot run the test again in a process of its own";
    // Still true, because the failure is already recorded and the caller must not continue in this
    // process.
    return true;
  }
  ::CloseHandle(pi.hThread);
  DWORD code = 1;
  // Allows five minutes. A process that overruns is terminated and then waited for, so it is gone
  // before the next test begins.
  if (::WaitForSingleObject(pi.hProcess, 300000) != WAIT_OBJECT_0) {
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ADD_FAILURE() << "the test did not end in its own process";
  } else {
    ::GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u) << "the test failed in a process of its own (see its output above)";
  }
  ::CloseHandle(pi.hProcess);
  return true;
}
#else
bool TestHttpsServer::rerunAloneIfNeeded() { return false; }
#endif

std::string TestHttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string TestHttpsServer::plainUrl(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(plainPort_) + std::string(path);
}

void TestHttpsServer::route(const std::string& path, const Route& r) {
  // Each call gets a new number, so replacing a route never overwrites a body file the server may
  // be sending.
  const std::string name = "body-" + std::to_string(++bodyCount_);
  writeFile(dir_ + "/" + name, r.body);
  // The same file as the server names it; under Wine this differs from the path used to write it.
  const std::string bodyFile = serverDir_ + "/" + name;
  // A redirect left at 200 becomes 302, while one given 301 keeps it.
  const int status = (!r.redirect.empty() && r.status == 200) ? 302 : r.status;
  std::string j =
      "{\"status\": " + std::to_string(status) + ", \"body_file\": " + jsonString(bodyFile) +
      ", \"delay\": " + std::to_string(r.delay) + ", \"stall\": " + std::to_string(r.stall);
  if (!r.redirect.empty()) j += ", \"redirect\": " + jsonString(r.redirect);
  // Negative means no cut, so the key is left out; 0 is a real value and is passed on.
  if (r.cutAfter >= 0) j += ", \"cut_after\": " + std::to_string(r.cutAfter);
  j += "}";
  // An existing entry is replaced in place, so each path stays a single key in the JSON object.
  for (auto& [p, json] : routes_) {
    if (p == path) {
      json = j;
      writeRoutes();
      return;
    }
  }
  routes_.emplace_back(path, j);
  writeRoutes();
}

void TestHttpsServer::writeRoutes() const {
  std::string j = "{";
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (i > 0) j += ", ";
    // The second part is already JSON and goes in as it is; only the path needs quoting.
    j += jsonString(routes_[i].first) + ": " + routes_[i].second;
  }
  j += "}\n";
  // Whole and atomic (the server rereads it on every request), but not
  // flushed to the disk: it only has to outlive the test.
  const std::string tmp = routesFile_ + ".tmp";
  writeFile(tmp, j);
  std::filesystem::rename(tmp, routesFile_);
}

std::vector<TestHttpsServer::Request> TestHttpsServer::requests() const {
  std::vector<Request> out;
  std::istringstream in(readFile(logFile_));
  std::string line;
  while (std::getline(in, line)) {
    Request r;
    std::size_t a = line.find('\t');
    // A line without a first tab makes b npos as well, so one check skips both kinds of incomplete
    // line. Only the first two tabs split, so later ones stay in the user agent.
    std::size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) continue;
    r.scheme = line.substr(0, a);
    r.path = line.substr(a + 1, b - a - 1);
    r.userAgent = line.substr(b + 1);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace korvel::testing
