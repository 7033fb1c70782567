#include "platform/http.h"

#include <curl/curl.h>

#include <mutex>
#include <string>

#include "platform/fs.h"

namespace korvel::platform {
namespace {

std::mutex gCaMutex;
std::string gExtraCaFile;

std::string extraCaFile() {
  std::lock_guard<std::mutex> lock(gCaMutex);
  return gExtraCaFile;
}

// curl_global_init is not thread-safe in every libcurl build, and the first
// request may come from any worker thread.
bool ensureCurlInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// State of one exchange, shared with libcurl's callbacks.
struct Exchange {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  const ResponseHook* onResponse = nullptr;
  bool sawLocation = false;   // the response being read has a Location header
  bool finalHeaders = false;  // the headers of the final response are in
  long status = 0;
  bool stoppedNon200 = false;  // we ended the exchange: the body is not wanted
  bool refused = false;        // the hook or the sink asked to stop
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (startsWithNoCase(line, "HTTP/")) {
    ex->sawLocation = false;
    return len;
  }
  if (startsWithNoCase(line, "location:")) {
    ex->sawLocation = true;
    return len;
  }
  if (line != "\r\n" && line != "\n") return len;

  // End of one response's headers. Interim (1xx) responses and redirects
  // that libcurl is about to follow are not the final answer.
  long code = 0;
  curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return len;
  if (code >= 300 && code < 400 && code != 304 && ex->sawLocation) return len;

  ex->finalHeaders = true;
  ex->status = code;
  if (*ex->onResponse && !(*ex->onResponse)(code)) {
    ex->refused = true;
    return 0;
  }
  if (code != 200) {
    ex->stoppedNon200 = true;
    return 0;
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * count;
  // Bodies of redirects and interim answers are not for the caller.
  if (!ex->finalHeaders || ex->status != 200 || len == 0) return len;
  if (!(*ex->sink)(std::string_view(data, len))) {
    ex->refused = true;
    return 0;
  }
  return len;
}

// The system's CA bundle followed by the test's certificate, so that the
// extra certificate widens trust without replacing or disabling it.
std::string caBundleWith(CURL* curl, const std::string& extraFile) {
  std::string bundle;
  char* defaultCa = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &defaultCa) == CURLE_OK && defaultCa != nullptr) {
    std::string system;
    if (!readFile(defaultCa, system)) bundle = std::move(system);
  }
  std::string extra;
  if (!readFile(extraFile, extra)) {
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    bundle += extra;
  }
  return bundle;
}

}  // namespace

void setExtraCaFileForTesting(std::string path) {
  std::lock_guard<std::mutex> lock(gCaMutex);
  gExtraCaFile = std::move(path);
}

HttpResult httpGet(const HttpRequest& req, const BodySink& sink, const ResponseHook& onResponse) {
  HttpResult result;
  const std::string what = "GET " + req.url;

  // Refuse what cannot be a request at all before any connection is made.
  if (CURLU* u = curl_url()) {
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) {
      result.requestError = Error(what + ": " + curl_url_strerror(uc));
      return result;
    }
  }
  if (!ensureCurlInit()) {
    result.transportError = Error(what + ": cannot initialise libcurl");
    return result;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    result.transportError = Error(what + ": cannot initialise libcurl");
    return result;
  }

  Exchange ex;
  ex.curl = curl;
  ex.sink = &sink;
  ex.onResponse = &onResponse;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, req.userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // No signals: the request runs on worker threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Only https, for the first request and for every redirect.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // A proxy's CONNECT answer must not be taken for the server's.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);

  if (std::string extra = extraCaFile(); !extra.empty()) {
    std::string caBundle = caBundleWith(curl, extra);
    curl_blob blob{caBundle.data(), caBundle.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  }

  CURLcode rc = curl_easy_perform(curl);
  const std::string message = what + ": " + (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  if (!ex.finalHeaders) {
    if (rc == CURLE_OK) {
      // A complete exchange without a header block of its own (not HTTP/1+).
      long code = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
      result.status = code;
    } else {
      result.transportError = Error(message);
    }
  } else {
    result.status = ex.status;
    if (ex.refused) {
      result.bodyError = Error(what + ": stopped by the receiver");
    } else if (rc != CURLE_OK && !ex.stoppedNon200) {
      result.bodyError = Error(message);
    }
  }
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace korvel::platform
