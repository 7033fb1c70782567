// HTTPS GET through WinHTTP. The exchange runs synchronously on the calling
// thread; the whole-exchange time-out is a deadline that every blocking call
// gets as its own time-out (what is left of it), checked between reads.
// Redirects are followed here, not by WinHTTP, so that each new address can
// be refused unless it is https.
#include "platform/http.h"

#include <windows.h>
// after windows.h, which they need
#include <wincrypt.h>
#include <winhttp.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/windows/wide.h"

namespace korvel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// With the first request sent at hops 0, up to eleven requests go out; a redirect in the eleventh
// answer ends the exchange with an error.
constexpr int kMaxRedirects = 10;
// Upper bound of one read, and so of one piece handed to the sink.
constexpr DWORD kReadBuffer = 64 * 1024;

using win::fromWide;
using win::toWide;

// Maps only A to Z, whatever the locale; other bytes, those of UTF-8 text included, pass
// unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ---------------------------------------------------------------------------
// Addresses

struct Url {
  std::string scheme;  // lower case
  std::string host;    // without the brackets of an IPv6 literal
  // Tells authorityOf to put the brackets back.
  bool ipv6 = false;
  int port = 0;           // 0: the scheme's default
  std::string pathQuery;  // "/..." with the query, without the fragment
};

// The first character must be a letter: "h2" passes, "2h" does not.
bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A ':' is not accepted here, so "a:b:80", which parseUrl splits at the last colon, fails on the
// host "a:b".
bool isHostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (static_cast<unsigned char>(c) >= 0x80) return true;  // left to the resolver
  return c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

// Parses an absolute address; the error says what is wrong with it.
bool parseUrl(std::string_view s, Url& out, std::string& err) {
  if (s.empty()) {
    err = "the address is empty";
    return false;
  }
  std::size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    err = "no scheme in the address";
    return false;
  }
  // The scheme is appended to `out`, not assigned, so callers must pass a fresh Url. After a
  // failure `out` may be half filled.
  for (std::size_t i = 0; i < sep; ++i) {
    if (!isSchemeChar(s[i], i == 0)) {
      err = "malformed scheme in the address";
      return false;
    }
    out.scheme += lowerAscii(s[i]);
  }
  std::string_view rest = s.substr(sep + 3);
  std::size_t authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? "" : rest.substr(authEnd);
  // Only the authority is searched; an '@' in the path or query is fine.
  if (authority.find('@') != std::string_view::npos) {
    err = "credentials in the address are not supported";
    return false;
  }

  std::string_view portText;
  bool hasPort = false;
  // An IPv6 literal holds colons itself, so the port is looked for after the bracket: "[::1]:8443"
  // gives the host "::1" and the port text "8443".
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      err = "malformed IPv6 address";
      return false;
    }
    out.host = std::string(authority.substr(1, close - 1));
    out.ipv6 = true;
    // Checks the characters, not the form of the address. "[]" gets through this loop and is
    // caught by the empty host check below.
    for (char c : out.host) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                c == ':' || c == '.';
      if (!ok) {
        err = "malformed IPv6 address";
        return false;
      }
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        err = "malformed address after the IPv6 host";
        return false;
      }
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    // Without a colon rfind gives npos, and the substr below then takes the whole authority as the
    // host.
    std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
    for (char c : out.host) {
      if (!isHostChar(c)) {
        err = "bad host name in the address";
        return false;
      }
    }
  }
  if (out.host.empty()) {
    err = "no host name in the address";
    return false;
  }
  // "host:" with nothing after the colon counts as no port given.
  if (hasPort && !portText.empty()) {
    long port = 0;
    for (char c : portText) {
      // Testing the value before it is multiplied keeps `port` from overflowing however many
      // digits follow: it is at most 65535 then, so 655359 afterwards. "65536" ends the loop with
      // that value and is refused below.
      if (c < '0' || c > '9' || port > 65535) {
        port = -1;
        break;
      }
      port = port * 10 + (c - '0');
    }
    // 0 must be refused here because Url uses it for "no port given".
    if (port <= 0 || port > 65535) {
      err = "port number was not a decimal number between 1 and 65535";
      return false;
    }
    out.port = static_cast<int>(port);
  }
  // Spaces and control characters, line breaks among them, must not get into the request line. The
  // fragment is still part of `tail`, so it is checked too.
  for (char c : tail) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      err = "malformed input in the address path";
      return false;
    }
  }
  out.pathQuery = std::string(tail.substr(0, tail.find('#')));
  if (out.pathQuery.empty() || out.pathQuery.front() != '/') out.pathQuery.insert(0, "/");
  return true;
}

// The inverse of parseUrl's host and port split. The port appears only when the address named one,
// as in "[::1]:8443".
std::string authorityOf(const Url& u) {
  std::string a = u.ipv6 ? "[" + u.host + "]" : u.host;
  if (u.port != 0) a += ":" + std::to_string(u.port);
  return a;
}

// The address a Location header names, relative to the one that sent it.
std::string resolveLocation(const Url& base, const std::string& loc) {
  std::size_t sep = loc.find("://");
  if (sep != std::string::npos && loc.find_first_of("/?#") > sep) return loc;  // absolute
  // "//other/x" names a new host but keeps the scheme.
  if (loc.rfind("//", 0) == 0) return base.scheme + ":" + loc;
  const std::string origin = base.scheme + "://" + authorityOf(base);
  if (!loc.empty() && loc.front() == '/') return origin + loc;
  // The query is cut off first, so that a slash in it is not taken for the end of the directory:
  // for "/a/b?c=/d" the directory is "/a/", and the location "x" gives "/a/x".
  std::string dir = base.pathQuery.substr(0, base.pathQuery.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  // A location that is only a query replaces the old query and keeps the whole path: "/a/b?c" with
  // "?d" gives "/a/b?d".
  if (!loc.empty() && loc.front() == '?')
    return origin + base.pathQuery.substr(0, base.pathQuery.find('?')) + loc;
  return origin + dir + loc;
}

// ---------------------------------------------------------------------------
// The test's extra certificate authority, kept in the user's "Root" store
// while it is set, which is where the system's chain check looks. The
// registry part of that store is opened itself: removing a certificate
// through the "Root" collection reports success under Wine but keeps it.
// Wine also reads the trusted roots only once per process, at the first
// certificate check; changes after that are not seen by that process.

std::mutex gCaMutex;
// Guarded by gCaMutex, which setExtraCaFileForTesting holds around both functions below. Not null
// only while a certificate that this process added itself is to be removed again; the reference is
// owned here.
PCCERT_CONTEXT gExtraCa = nullptr;  // as added to the store

// Opening the registry store reads all of it, and closing it writes all of
// it back: two test processes changing it at the same time would bring back
// what the other removed. A mutex named for the session keeps them apart.
class StoreLock {
 public:
  // Created unowned, so that the process that creates it and those that open it later take it
  // through the same wait, which lasts at most 30 seconds.
  StoreLock() : m_(CreateMutexW(nullptr, FALSE, L"Local\\korvel-test-root-store")) {
    if (m_ != nullptr) WaitForSingleObject(m_, 30000);
  }
  ~StoreLock() {
    if (m_ != nullptr) {
      ReleaseMutex(m_);
      CloseHandle(m_);
    }
  }
  // A copy would release and close the same mutex handle a second time.
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  HANDLE m_;
};

// Deleting works on the store that a context came from, and gExtraCa came from a store handle that
// is closed by now. So the same certificate is looked up in the newly opened store and that
// context is deleted.
void forgetExtraCa() {
  if (gExtraCa == nullptr) return;
  // Must be declared before the store is opened and live until after CertCloseStore, because
  // closing is what writes the store back.
  StoreLock lock;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store != nullptr) {
    PCCERT_CONTEXT found = CertFindCertificateInStore(
        store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING, gExtraCa, nullptr);
    if (found != nullptr) CertDeleteCertificateFromStore(found);  // frees `found`
    CertCloseStore(store, 0);
  }
  CertFreeCertificateContext(gExtraCa);
  gExtraCa = nullptr;
}

// Reports no failure: when a step fails, gExtraCa stays null and the authority is simply not
// trusted.
void trustExtraCa(const std::string& pemFile) {
  std::string pem;
  if (readFile(pemFile, pem)) return;
  DWORD size = 0;
  // Called twice: without a buffer it gives the decoded size, then it fills `der`. The format flag
  // requires the BEGIN and END lines around the base64 text.
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr))
    return;
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            der.data(), &size, nullptr, nullptr))
    return;
  StoreLock lock;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == nullptr) return;
  // A certificate that is there already stays when the seam is cleared.
  PCCERT_CONTEXT added = nullptr;
  // CERT_STORE_ADD_NEW fails on a duplicate, so gExtraCa stays null then and forgetExtraCa has
  // nothing to remove.
  if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                       CERT_STORE_ADD_NEW, &added))
    gExtraCa = added;
  // With flag 0 a certificate context still held, here gExtraCa, remains valid after the store is
  // closed.
  CertCloseStore(store, 0);
}

// ---------------------------------------------------------------------------
// One exchange

class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Closes the old handle before keeping the new one, so a Handle can be reused for each redirect
  // without leaking.
  void reset(HINTERNET h = nullptr) {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
    h_ = h;
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_ = nullptr;
};

// Certificate problems that WinHTTP reports through its status callback.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLen) {
  // The context is the address of Failure::certFlags, which httpGet sets on each request; 0 means
  // that none was set.
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0) return;
  // The bits are added to those already there, so several reports for one request add up.
  if (info != nullptr && infoLen >= sizeof(DWORD))
    *reinterpret_cast<DWORD*>(context) |= *static_cast<DWORD*>(info);
}

// Several bits can be set at once; the order of the tests decides which one is named. An unknown
// authority together with a wrong host name gives only the text about the authority.
std::string certificateText(DWORD flags, const std::string& host) {
  std::string text = "SSL certificate problem: ";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
    return text + "the certificate is not signed by a trusted authority";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
    return text + "the certificate does not name the host '" + host + "'";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
    return text + "the certificate has expired or is not yet valid";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)
    return text + "the certificate has been revoked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE)
    return text + "the certificate is not meant for a server";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED)
    return text + "the certificate's revocation could not be checked";
  return text + "the server's certificate could not be verified";
}

std::string systemText(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the text, so `buf` receives a pointer to be freed with LocalFree. Inserts
  // are ignored because no arguments are passed for them.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE winhttp = nullptr;
  // WinHTTP's own codes have their texts in winhttp.dll, not in the system's message table.
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    winhttp = GetModuleHandleW(L"winhttp.dll");
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
  } else {
    flags |= FORMAT_MESSAGE_FROM_SYSTEM;
  }
  DWORD n = FormatMessageW(flags, winhttp, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text = n > 0 && buf != nullptr ? fromWide(std::wstring_view(buf, n)) : "";
  if (buf != nullptr) LocalFree(buf);
  // System messages end in a full stop and a line break; they are trimmed so that the code can
  // follow: "Access is denied.\r\n" becomes "Access is denied (error 5)".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "WinHTTP error";
  return text + " (error " + std::to_string(code) + ")";
}

struct Failure {
  DWORD code = 0;
  // Written by onStatus through its address while a call on the request runs, so the Failure must
  // stay in place during the exchange.
  DWORD certFlags = 0;
};

// `u` is the address of the current hop, so after a redirect the text names the host that failed.
// `timeout` is the whole time allowed, not what was left for the last call.
std::string failureText(const Failure& f, const Url& u, std::chrono::milliseconds timeout) {
  switch (f.code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // what Wine passes on from the socket
      return "Operation timed out after " + std::to_string(timeout.count()) + " milliseconds";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Could not resolve host: " + u.host;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Failed to connect to " + authorityOf(u) + ": " + systemText(f.code);
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return certificateText(f.certFlags, u.host) + " (error " + std::to_string(f.code) + ")";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      // Wine reports a refused certificate this way too, without the flags.
      if (f.certFlags != 0)
        return certificateText(f.certFlags, u.host) + " (error " + std::to_string(f.code) + ")";
      return "SSL connect error: the TLS handshake or the check of the server's certificate "
             "failed (error " +
             std::to_string(f.code) + ")";
    default:
      return systemText(f.code);
  }
}

// Gives every blocking call of `request` what is left of the deadline;
// false when nothing is left.
bool armTimeouts(HINTERNET request, Clock::time_point deadline) {
  // The cast drops fractions, so less than one millisecond left counts as nothing left.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  // 0 would mean "no time-out" to WinHTTP.
  int ms = left.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(left.count());
  if (ms < 1) ms = 1;
  WinHttpSetTimeouts(request, ms, ms, ms, ms);
  // The wait for the response headers has a limit of its own besides the four set above.
  DWORD response = static_cast<DWORD>(ms);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof response);
  return true;
}

bool queryText(HINTERNET request, DWORD what, std::wstring& out);

// A numeric header, read as text: WINHTTP_QUERY_FLAG_NUMBER64 is not
// available everywhere and a 32-bit number cannot hold every length.
bool queryNumber(HINTERNET request, DWORD what, std::uint64_t& out) {
  std::wstring text;
  if (!queryText(request, what, text)) return false;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (wchar_t c : text) {
    // Skips leading spaces only; after the first digit the first other character ends the number,
    // so " 12 x" gives 12.
    if (c == L' ' && digits == 0) continue;
    if (c < L'0' || c > L'9') break;
    // Stops before a multiplication that might not fit: up to this limit value * 10 + 9 still fits
    // in 64 bits.
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<unsigned>(c - L'0');
    ++digits;
  }
  // `out` is left untouched when there is no number.
  if (digits == 0) return false;
  out = value;
  return true;
}

bool queryText(HINTERNET request, DWORD what, std::wstring& out) {
  DWORD size = 0;
  // This call is meant to fail: without a buffer it only reports the size needed. A header that is
  // not there gives another error and ends in false below.
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return false;
  // WinHTTP counts in bytes, the string in characters of two bytes. For "200" the first call asks
  // for 8 bytes with the terminating NUL; the second reports 6 without it, and the resize below
  // leaves 3 characters.
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return false;
  buf.resize(size / sizeof(wchar_t));
  out = std::move(buf);
  return true;
}

}  // namespace

// The old certificate is removed before a new one is added, so at most one is set at a time. An
// empty path only removes.
void setExtraCaFileForTesting(std::string path) {
  std::lock_guard<std::mutex> lock(gCaMutex);
  forgetExtraCa();
  if (!path.empty()) trustExtraCa(path);
}

// A bad address ends in requestError, a failure before the final answer in transportError, and one
// from then on in bodyError. The status is set only for the final answer. Hook and sink run on the
// calling thread.
HttpResult httpGet(const HttpRequest& req, const BodySink& sink, const ResponseHook& onResponse) {
  HttpResult result;
  const std::string what = "GET " + req.url;
  // Fixed once before the loop, so all redirects share it: with 30 seconds allowed and 12 spent on
  // the first hop, 18 are left for the rest.
  const auto deadline = Clock::now() + req.timeout;

  Url url;
  std::string parseError;
  if (!parseUrl(req.url, url, parseError)) {
    result.requestError = Error(what + ": URL rejected: " + parseError);
    return result;
  }

  Handle session(WinHttpOpen(toWide(req.userAgent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    result.transportError =
        Error(what + ": cannot open a WinHTTP session: " + systemText(GetLastError()));
    return result;
  }

  // Destroyed in reverse order, so the request closes before its connection and both before the
  // session.
  Handle connection, request;
  Failure failure;
  // Captures by reference, so the message uses the address and certificate flags of the hop that
  // failed.
  auto transportFailure = [&](DWORD code) {
    failure.code = code;
    result.transportError = Error(what + ": " + failureText(failure, url, req.timeout));
    return result;
  };

  // Each pass sends one request; a redirect goes round again and everything else returns.
  for (int hops = 0;; ++hops) {
    // Catches the address the caller gave; redirect targets are checked below, where the message
    // can name them.
    if (url.scheme != "https") {
      result.transportError =
          Error(what + ": Protocol \"" + url.scheme + "\" not supported (https only)");
      return result;
    }
    // The old request is closed before the connection it was opened on is replaced.
    request.reset();
    connection.reset(WinHttpConnect(session.get(), toWide(url.host).c_str(),
                                    static_cast<INTERNET_PORT>(url.port != 0 ? url.port : 443), 0));
    if (!connection) return transportFailure(GetLastError());
    request.reset(WinHttpOpenRequest(connection.get(), L"GET", toWide(url.pathQuery).c_str(),
                                     nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     WINHTTP_FLAG_SECURE));
    if (!request) return transportFailure(GetLastError());

    // Must be set before sending, or WinHTTP would follow the redirect itself and the checks below
    // would not see it.
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects,
                     sizeof noRedirects);
    // Flags left from an earlier hop must not explain a failure of this one.
    failure.certFlags = 0;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&failure.certFlags);
    WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(request.get(), onStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

    if (!armTimeouts(request.get(), deadline)) return transportFailure(ERROR_WINHTTP_TIMEOUT);
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
      return transportFailure(GetLastError());
    // Sending includes looking up the name, connecting and the TLS handshake, so the time left is
    // worked out again before waiting for the answer.
    if (!armTimeouts(request.get(), deadline)) return transportFailure(ERROR_WINHTTP_TIMEOUT);
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return transportFailure(GetLastError());

    std::uint64_t status = 0;
    if (!queryNumber(request.get(), WINHTTP_QUERY_STATUS_CODE, status))
      return transportFailure(GetLastError());

    std::wstring location;
    // 304 is no redirect. It and a 3xx answer without a Location header are treated as final
    // answers.
    if (status >= 300 && status < 400 && status != 304 &&
        queryText(request.get(), WINHTTP_QUERY_LOCATION, location)) {
      if (hops >= kMaxRedirects) {
        result.transportError =
            Error(what + ": Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
        return result;
      }
      // Relative to the address of this hop, not to the one the caller asked for.
      const std::string next = resolveLocation(url, fromWide(location));
      Url nextUrl;
      if (!parseUrl(next, nextUrl, parseError)) {
        result.transportError = Error(what + ": bad redirect address " + next + ": " + parseError);
        return result;
      }
      // Refused before any connection to the new address is made.
      if (nextUrl.scheme != "https") {
        result.transportError = Error(what + ": redirect to a non-https address refused: " + next);
        return result;
      }
      url = std::move(nextUrl);
      continue;
    }

    // The final answer.
    result.status = static_cast<long>(status);
    // The hook may be empty. It gets the final status, also one such as 404, before any of the
    // body is read.
    if (onResponse && !onResponse(result.status)) {
      result.bodyError = Error(what + ": stopped by the receiver");
      return result;
    }
    // No error is set here, so the caller has to look at the status.
    if (status != 200) return result;  // its body is not for the caller

    std::uint64_t expected = 0;
    // A missing or unreadable length is no error; a body cut short is then not detected by its
    // length.
    const bool knowLength = queryNumber(request.get(), WINHTTP_QUERY_CONTENT_LENGTH, expected);
    std::uint64_t received = 0;
    std::vector<char> buf(kReadBuffer);
    for (;;) {
      // Done before each read, so a server that sends a few bytes at a time cannot stretch the
      // exchange by restarting the time-out.
      if (!armTimeouts(request.get(), deadline)) {
        failure.code = ERROR_WINHTTP_TIMEOUT;
        result.bodyError = Error(what + ": " + failureText(failure, url, req.timeout) + " with " +
                                 std::to_string(received) + " bytes received");
        return result;
      }
      // Ask what has arrived first: a read for more than that waits for the
      // buffer to fill, so bytes already received would not reach the sink
      // before a stall.
      DWORD avail = 0;
      if (!WinHttpQueryDataAvailable(request.get(), &avail)) {
        failure.code = GetLastError();
        result.bodyError = Error(what + ": " + failureText(failure, url, req.timeout) + " with " +
                                 std::to_string(received) + " bytes received");
        return result;
      }
      if (avail == 0) break;  // the end of the body
      DWORD n = 0;
      // With 100000 bytes waiting, this reads at most 65536 and leaves the rest for the next
      // round.
      if (!WinHttpReadData(request.get(), buf.data(), avail < kReadBuffer ? avail : kReadBuffer,
                           &n)) {
        failure.code = GetLastError();
        result.bodyError = Error(what + ": " + failureText(failure, url, req.timeout) + " with " +
                                 std::to_string(received) + " bytes received");
        return result;
      }
      if (n == 0) break;
      received += n;
      // The view points into `buf`, which the next read overwrites, so the sink must use or copy
      // the bytes before it returns.
      if (!sink(std::string_view(buf.data(), n))) {
        result.bodyError = Error(what + ": stopped by the receiver");
        return result;
      }
    }
    // With 1000 bytes announced and 600 received, the error says that 400 remain. The sink already
    // has those 600, so the caller must check bodyError before using them.
    if (knowLength && received < expected) {
      result.bodyError = Error(what + ": transfer closed with " +
                               std::to_string(expected - received) + " bytes remaining to read");
    }
    return result;
  }
}

}  // namespace korvel::platform
