#include "update/update.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/paths.h"

#ifndef KORVEL_UPDATE_BASE_URL
#define KORVEL_UPDATE_BASE_URL ""
#endif

namespace korvel::update {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::chrono::milliseconds kCheckTimeout = 10s;
constexpr std::chrono::milliseconds kDownloadTimeout = 300s;
// A manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
// The largest download taken when the manifest states no size: korvel is
// a few megabytes.
constexpr std::int64_t kMaxDownloadBytes = std::int64_t{256} << 20;

struct Seams {
  std::mutex mu;
  std::optional<std::string> baseURL;
  std::chrono::milliseconds checkTimeout{0};
  std::chrono::milliseconds downloadTimeout{0};
  ExecutablePathFn exePath;
  CopyFileFn copy;
  RenameFn rename;
  std::int64_t downloadBound = 0;
};

Seams& seams() {
  static Seams s;
  return s;
}

std::chrono::milliseconds checkTimeout() {
  std::lock_guard<std::mutex> lock(seams().mu);
  return seams().checkTimeout.count() > 0 ? seams().checkTimeout : kCheckTimeout;
}

std::chrono::milliseconds downloadTimeout() {
  std::lock_guard<std::mutex> lock(seams().mu);
  return seams().downloadTimeout.count() > 0 ? seams().downloadTimeout : kDownloadTimeout;
}

Error findExecutablePath(std::string& path) {
  ExecutablePathFn fn;
  {
    std::lock_guard<std::mutex> lock(seams().mu);
    fn = seams().exePath;
  }
  if (fn) return fn(path);
  auto exe = platform::executablePath();
  if (!exe) return Error("the operating system did not report it");
  path = *exe;
  return {};
}

Error copyIntoPlace(const std::string& src, const std::string& dst, std::optional<unsigned> mode) {
  CopyFileFn fn;
  {
    std::lock_guard<std::mutex> lock(seams().mu);
    fn = seams().copy;
  }
  if (fn) return fn(src, dst, mode);
  return copyFile(src, dst, mode);
}

Error renameStep(const std::string& from, const std::string& to) {
  RenameFn fn;
  {
    std::lock_guard<std::mutex> lock(seams().mu);
    fn = seams().rename;
  }
  if (fn) return fn(from, to);
  return platform::renamePath(from, to);
}

std::int64_t downloadBound() {
  std::lock_guard<std::mutex> lock(seams().mu);
  return seams().downloadBound > 0 ? seams().downloadBound : kMaxDownloadBytes;
}

// Puts the verified download at `tmpPath` in place of the executable at
// `exePath` so that the path holds the old program or the new one at every
// moment: the new file is first written beside the executable (its
// directory, so the renames stay on one file system) and flushed, then
// renamed over it. A failure leaves the executable as it was and removes the
// file beside it.
Error installBeside(const std::string& tmpPath, const std::string& exePath) {
  const std::string newPath = exePath + ".new";
  const std::string oldPath = exePath + ".old";
  // The new file must stay runnable: it gets the old one's permission bits,
  // without set-user/group-ID, which a downloaded program must not inherit.
  std::optional<unsigned> mode;
  if (unsigned m = 0; !platform::fileMode(exePath, m)) mode = m & 0777u;

  (void)platform::removeFile(newPath);  // one a crash left behind
  if (Error e = copyIntoPlace(tmpPath, newPath, mode)) {
    (void)platform::removeFile(newPath);
    return Error::wrap("copy new binary failed", e);
  }
#ifdef _WIN32
  // The running program's file cannot be replaced or deleted, but it can be
  // renamed: it moves aside to ".old" and the new file moves into its name.
  (void)platform::removeFile(oldPath);
  if (Error e = renameStep(exePath, oldPath)) {
    (void)platform::removeFile(newPath);
    return Error::wrap("rename old binary failed", e);
  }
  if (Error e = renameStep(newPath, exePath)) {
    (void)renameStep(oldPath, exePath);
    (void)platform::removeFile(newPath);
    return Error::wrap("rename new binary failed", e);
  }
  // Fails while the old program runs; the next update removes it then.
  (void)platform::removeFile(oldPath);
#else
  // One rename replaces the program: a process running it keeps its file.
  if (Error e = renameStep(newPath, exePath)) {
    (void)platform::removeFile(newPath);
    return Error::wrap("rename new binary failed", e);
  }
  (void)platform::removeFile(oldPath);  // one an earlier version's update left
#endif
  return {};
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// JSON decoding in the manner of a record decoder: null leaves the field as
// it is, a value of another kind is an error.
bool decodeString(const Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool decodeInt64(const Json& v, std::int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  return false;  // strings, fractions, exponents, booleans, ...
}

bool decodePlatform(const Json& v, PlatformInfo& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items()) {
    bool ok = true;
    if (equalNoCase(key, "download_url"))
      ok = decodeString(value, out.DownloadURL);
    else if (equalNoCase(key, "file_size"))
      ok = decodeInt64(value, out.FileSize);
    else if (equalNoCase(key, "sha256"))
      ok = decodeString(value, out.SHA256);
    if (!ok) return false;
  }
  return true;
}

bool decodePlatforms(const Json& v, std::map<std::string, PlatformInfo>& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items()) {
    PlatformInfo entry;
    if (!decodePlatform(value, entry)) return false;
    out[key] = std::move(entry);  // platform keys themselves are exact
  }
  return true;
}

}  // namespace

std::string baseURL() {
  std::string url;
  {
    std::lock_guard<std::mutex> lock(seams().mu);
    url = seams().baseURL ? *seams().baseURL : std::string(KORVEL_UPDATE_BASE_URL);
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string platformKey() {
#if defined(_WIN32) && (defined(_M_X64) || defined(__x86_64__))
  return "windows-amd64";
#elif defined(__linux__) && defined(__x86_64__)
  return "linux-amd64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-arm64";
#elif defined(__APPLE__) && defined(__x86_64__)
  return "darwin-amd64";
#elif defined(__APPLE__) && defined(__aarch64__)
  return "darwin-arm64";
#else
  return "";  // no release is published for this build
#endif
}

std::optional<VersionInfo> parseManifest(std::string_view json) {
  Json doc = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  VersionInfo info;
  if (doc.is_null()) return info;
  if (!doc.is_object()) return std::nullopt;
  for (const auto& [key, value] : doc.items()) {
    bool ok = true;
    if (equalNoCase(key, "version"))
      ok = decodeString(value, info.Version);
    else if (equalNoCase(key, "release_date"))
      ok = decodeString(value, info.ReleaseDate);
    else if (equalNoCase(key, "changelog"))
      ok = decodeString(value, info.Changelog);
    else if (equalNoCase(key, "platforms"))
      ok = decodePlatforms(value, info.Platforms);
    if (!ok) return std::nullopt;
  }
  return info;
}

std::optional<Offer> checkForUpdate() {
  const std::string base = baseURL();
  if (base.empty()) return std::nullopt;  // no server configured: never ask anyone

  platform::HttpRequest req;
  req.url = base + kManifestPath;
  req.userAgent = kUserAgent;
  req.timeout = checkTimeout();
  std::string body;
  auto result = platform::httpGet(req, [&](std::string_view chunk) {
    if (body.size() + chunk.size() > kMaxManifestBytes) return false;
    body.append(chunk);
    return true;
  });
  if (result.requestError || result.transportError) return std::nullopt;
  if (result.status != 200 || result.bodyError) return std::nullopt;

  auto info = parseManifest(body);
  if (!info) return std::nullopt;
  auto entry = info->Platforms.find(platformKey());
  if (entry == info->Platforms.end()) return std::nullopt;
  if (!semverCompare(kVersion, info->Version)) return std::nullopt;

  Offer offer;
  offer.NewVersion = info->Version;
  offer.Changelog = info->Changelog;
  offer.DownloadURL = entry->second.DownloadURL;
  offer.SHA256 = entry->second.SHA256;
  offer.FileSize = entry->second.FileSize;
  return offer;
}

long long parseSemverPart(const std::string& part) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  long long n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    int digit = c - '0';
    n = (n > (kMax - digit) / 10) ? kMax : n * 10 + digit;
  }
  return n;
}

bool semverCompare(const std::string& v1, const std::string& v2) {
  auto split = [](const std::string& v) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      std::size_t dot = v.find('.', start);
      parts.push_back(v.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return parts;
  };
  const auto a = split(v1);
  const auto b = split(v2);
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    long long x = i < a.size() ? parseSemverPart(a[i]) : 0;
    long long y = i < b.size() ? parseSemverPart(b[i]) : 0;
    if (x != y) return y > x;
  }
  return false;
}

Error copyFile(const std::string& src, const std::string& dst, std::optional<unsigned> mode) {
  return platform::copyFile(src, dst, mode);
}

Error selfUpdate(const std::string& downloadURL, const std::string& expectedSHA256,
                 const std::string& /*newVersion: reported by the caller's message*/,
                 std::int64_t expectedSize) {
  // A wrong manifest or a server that never stops must not fill the disk.
  const std::int64_t limit = expectedSize > 0 ? expectedSize : downloadBound();
  platform::HttpRequest req;
  req.url = downloadURL;
  req.userAgent = kUserAgent;
  req.timeout = downloadTimeout();

  // The temporary file is made only once a 200 answer is in, and the body
  // goes into it and into the digest in the same pass.
  platform::WritableFile tmp;
  std::string tmpPath;
  Error tmpError, writeError;
  std::int64_t received = 0;
  platform::Sha256 hasher;
  auto onResponse = [&](long status) {
    if (status != 200) return true;  // reported below from the status
    if (Error e = platform::createTempFile(kTempPattern, tmp)) {
      tmpError = e;
      return false;
    }
    tmpPath = tmp.path();
    return true;
  };
  auto sink = [&](std::string_view chunk) {
    received += static_cast<std::int64_t>(chunk.size());
    if (received > limit) {
      writeError = Error(expectedSize > 0
                             ? fmt::format("larger than the {} bytes the manifest states", expectedSize)
                             : fmt::format("larger than {} bytes, and the manifest states no size", limit));
      return false;
    }
    if (Error e = tmp.write(chunk)) {
      writeError = e;
      return false;
    }
    hasher.update(chunk);
    return true;
  };
  auto removeTemp = [&] {
    if (tmp.isOpen()) (void)tmp.close();
    if (!tmpPath.empty()) (void)platform::removeFile(tmpPath);
  };

  auto result = platform::httpGet(req, sink, onResponse);
  if (result.requestError) return Error::wrap("create request failed", result.requestError);
  if (result.transportError) return Error::wrap("download failed", result.transportError);
  if (result.status != 200) return Error(fmt::format("download returned status {}", result.status));
  if (tmpError) return Error::wrap("create temp file failed", tmpError);
  if (tmpPath.empty()) return Error("create temp file failed: no answer to write");
  if (writeError || result.bodyError) {
    removeTemp();
    return Error::wrap("download write failed", writeError ? writeError : result.bodyError);
  }
  (void)tmp.close();

  const std::string actualSHA = hasher.hexDigest();
  if (!equalNoCase(actualSHA, expectedSHA256)) {
    removeTemp();
    return Error(fmt::format("sha256 mismatch: expected {}, got {}", expectedSHA256, actualSHA));
  }

  std::string exePath;
  if (Error e = findExecutablePath(exePath)) {
    removeTemp();
    return Error::wrap("get executable path failed", e);
  }
  if (Error e = installBeside(tmpPath, exePath)) {
    removeTemp();
    return e;
  }
  removeTemp();
  return {};
}

void setBaseURLForTesting(std::optional<std::string> url) {
  std::lock_guard<std::mutex> lock(seams().mu);
  seams().baseURL = std::move(url);
}

void setTimeoutsForTesting(std::chrono::milliseconds check, std::chrono::milliseconds download) {
  std::lock_guard<std::mutex> lock(seams().mu);
  seams().checkTimeout = check;
  seams().downloadTimeout = download;
}

void setExecutablePathForTesting(ExecutablePathFn fn) {
  std::lock_guard<std::mutex> lock(seams().mu);
  seams().exePath = std::move(fn);
}

void setCopyFileForTesting(CopyFileFn fn) {
  std::lock_guard<std::mutex> lock(seams().mu);
  seams().copy = std::move(fn);
}

void setRenameForTesting(RenameFn fn) {
  std::lock_guard<std::mutex> lock(seams().mu);
  seams().rename = std::move(fn);
}

void setDownloadBoundForTesting(std::int64_t bytes) {
  std::lock_guard<std::mutex> lock(seams().mu);
  seams().downloadBound = bytes;
}

}  // namespace korvel::update
