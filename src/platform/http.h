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

struct HttpResult {
  // Set when the request could not be made or the exchange failed before the
  // status line arrived (transport error, time-out, refused redirect).
  Error transportError;
  long status = 0;
  // Set when the exchange failed after the status line arrived (time-out
  // while receiving, connection cut, or the sink refused a chunk).
  Error bodyError;
};

// Performs the GET. The body is delivered to `sink` only when the final
// status is 200; otherwise it is discarded.
HttpResult httpGet(const HttpRequest& req, const BodySink& sink);

// Test seam: an extra CA bundle file trusted in addition to the system's.
// Only the tests set it (to a certificate they made); empty restores default.
void setExtraCaFileForTesting(std::string path);

}  // namespace korvel::platform
