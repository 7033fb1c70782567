#pragma once
// HTTPS GET with a whole-exchange time-out. Certificates are always verified;
// redirects are followed only to https:// addresses.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace korvel::platform {

struct HttpRequest {
  std::string url;
  std::string userAgent;
  std::chrono::milliseconds timeout{10000};  // connect + send + whole body
};

// Receives the body in pieces; returns false to abort the transfer.
using BodySink = std::function<bool(std::string_view chunk)>;

// Called once when the final response's status line and headers have
// arrived, before any of its body; returns false to end the exchange there.
using ResponseHook = std::function<bool(long status)>;

struct HttpResult {
  // Set when the address cannot be made into a request (malformed URL).
  Error requestError;
  // Set when the exchange failed before the final response's status line and
  // headers arrived (transport error, certificate, time-out, refused redirect).
  Error transportError;
  long status = 0;
  // Set when the exchange failed after the status line arrived (time-out
  // while receiving, connection cut, or the sink or hook refused to go on).
  Error bodyError;
};

// Performs the GET. The body is delivered to `sink` only when the final
// status is 200; for any other status the exchange ends after the headers
// (status set, no error) and the body is never read.
HttpResult httpGet(const HttpRequest& req, const BodySink& sink,
                   const ResponseHook& onResponse = {});

// Test seam: an extra CA bundle file trusted in addition to the system's.
// Only the tests set it (to a certificate they made); empty restores default.
void setExtraCaFileForTesting(std::string path);

}  // namespace korvel::platform
