#include "support/https_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "platform/http.h"
#include "platform/process.h"
#include "support/temp_home.h"

extern char** environ;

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

std::string makeTempDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/korvel-https-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

}  // namespace

TestHttpsServer::TestHttpsServer() : dir_(makeTempDir()) {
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
  auto made = platform::runCapture(gen, std::chrono::seconds(30));
  if (!made.ok()) throw std::runtime_error("openssl could not make a test certificate");
  writeFile(logFile_, "");
  writeRoutes();

  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  const std::string script = std::string(KORVEL_SOURCE_DIR) + "/tests/support/https_server.py";
  std::vector<std::string> args = {"python3", script, routesFile_, certFile_, keyFile, logFile_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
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
  while (line.find('\n') == std::string::npos) {
    if (::poll(&p, 1, 15000) <= 0) break;
    char buf[64];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  std::istringstream in(line);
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
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TestHttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string TestHttpsServer::plainUrl(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(plainPort_) + std::string(path);
}

void TestHttpsServer::route(const std::string& path, const Route& r) {
  std::string bodyFile = dir_ + "/body-" + std::to_string(++bodyCount_);
  writeFile(bodyFile, r.body);
  const int status = (!r.redirect.empty() && r.status == 200) ? 302 : r.status;
  std::string j =
      "{\"status\": " + std::to_string(status) + ", \"body_file\": " + jsonString(bodyFile) +
      ", \"delay\": " + std::to_string(r.delay) + ", \"stall\": " + std::to_string(r.stall);
  if (!r.redirect.empty()) j += ", \"redirect\": " + jsonString(r.redirect);
  if (r.cutAfter >= 0) j += ", \"cut_after\": " + std::to_string(r.cutAfter);
  j += "}";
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
