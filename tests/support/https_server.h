#pragma once
// A real HTTPS server on 127.0.0.1 for network tests (tests/support/
// https_server.py), with a certificate made for the test run that only this
// process trusts (through the HTTP client's extra-CA test seam). On Windows
// (under Wine) the server and openssl run as Linux programs, and one
// certificate serves every server of the test process.
#include <string>
#include <string_view>
#include <vector>

namespace korvel::testing {

class TestHttpsServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    double delay = 0;      // seconds before the answer
    std::string redirect;  // Location (status defaults to 302 then)
    long cutAfter = -1;    // send only this many body bytes, then ...
    double stall = 0;      // ... wait this long, then close

    Route& withStatus(int v) {
      status = v;
      return *this;
    }
    Route& withBody(std::string v) {
      body = std::move(v);
      return *this;
    }
    Route& withDelay(double v) {
      delay = v;
      return *this;
    }
    Route& withRedirect(std::string v) {
      redirect = std::move(v);
      return *this;
    }
    Route& withCutAfter(long v) {
      cutAfter = v;
      return *this;
    }
    Route& withStall(double v) {
      stall = v;
      return *this;
    }
  };
  struct Request {
    std::string scheme;  // "https" or "http"
    std::string path;
    std::string userAgent;
  };

  // Makes the certificate, starts the server, and trusts the certificate.
  // Throws std::runtime_error when any of that fails.
  TestHttpsServer();
  // Stops the server it started (POSIX: by its process ID; Windows: by
  // removing its keep-alive file and waiting for it to say it ended),
  // forgets the certificate and removes its files.
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  // https://127.0.0.1:<port><path>
  std::string url(std::string_view path) const;
  // http://127.0.0.1:<plain port><path> (the same routes without TLS)
  std::string plainUrl(std::string_view path) const;
  // The server certificate, also usable as a CA file.
  const std::string& certFile() const { return certFile_; }

  // Sets the answer for `path` (replacing an earlier one).
  void route(const std::string& path, const Route& r);
  // Every request received so far, in order.
  std::vector<Request> requests() const;

  // For tests that need the certificate untrusted. Wine reads the trusted
  // roots once per process, at the first certificate check, so a process
  // that has already trusted an earlier server's certificate cannot forget
  // it. There the test is run again, alone, in a new process, whose result
  // is reported here, and this returns true: the caller must return. It
  // returns false (go on) on POSIX and in a process whose first test server
  // this is.
  static bool rerunAloneIfNeeded();

 private:
  void writeRoutes() const;

  std::string dir_;
  std::string serverDir_;  // dir_ as the server program names it
  std::string certFile_;
  std::string logFile_;
  std::string routesFile_;
  int pid_ = -1;           // POSIX: the server's process
  std::string portFile_;   // Windows: the server's ports, removed when it ends
  std::string keepAlive_;  // Windows: the server runs while this file exists
  int port_ = 0;
  int plainPort_ = 0;
  std::vector<std::pair<std::string, std::string>> routes_;  // path -> JSON
  int bodyCount_ = 0;
};

}  // namespace korvel::testing
