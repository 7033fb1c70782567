#pragma once
// Self-update: the version check against the update server's manifest and
// the verified download and installation of a new executable.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace korvel::update {

// KORVEL_VERSION comes from the build (project() in CMakeLists.txt).
inline constexpr const char* kVersion = KORVEL_VERSION;
inline constexpr const char* kUserAgent = "korvel/" KORVEL_VERSION;
inline constexpr const char* kManifestPath = "/korvel/last-version.json";
inline constexpr const char* kTempPattern = "korvel-update-*";

// The update server's base address from the build ("" = no update check),
// without a trailing '/'.
std::string baseURL();

// The manifest's platform key of this build ("linux-amd64", ...).
std::string platformKey();

struct Offer {
  std::string NewVersion;
  std::string Changelog;
  std::string DownloadURL;
  std::string SHA256;
  std::int64_t FileSize = 0;
};

// One download entry of the manifest.
struct PlatformInfo {
  std::string DownloadURL;
  std::int64_t FileSize = 0;
  std::string SHA256;
};

// The version manifest.
struct VersionInfo {
  std::string Version;
  std::string ReleaseDate;
  std::string Changelog;
  std::map<std::string, PlatformInfo> Platforms;
};

// Decodes a manifest: keys match without regard to letter case, unknown keys
// are ignored, missing ones stay empty, and a value of the wrong kind fails
// the whole document.
std::optional<VersionInfo> parseManifest(std::string_view json);

// Asks the server; an offer only when it names a newer version for this
// platform. Every failure gives nullopt, silently.
std::optional<Offer> checkForUpdate();

// Downloads, verifies and installs; an empty Error on success. A download
// longer than `expectedSize` (the manifest's FileSize), or without one
// (zero or less) longer than a fixed bound of 256 MiB, is refused as soon as
// it goes past it. The new program is written beside the executable and
// flushed, then renamed over it (on Windows the running file is renamed
// to ".old" first and the new one renamed into its place), so that the
// executable's path holds the old or the new program throughout, and the
// old one stays whenever a step fails.
Error selfUpdate(const std::string& downloadURL, const std::string& expectedSHA256,
                 const std::string& newVersion, std::int64_t expectedSize = 0);

// True when `v2` is a newer version than `v1` (dotted numeric parts).
bool semverCompare(const std::string& v1, const std::string& v2);
// The leading decimal digits of `part` as a number (0 when there are none;
// saturates instead of overflowing).
long long parseSemverPart(const std::string& part);

// Copies `src` to `dst` and flushes it to the disk. With `mode`, `dst` gets
// those permission bits (the installation keeps the old executable's).
Error copyFile(const std::string& src, const std::string& dst,
               std::optional<unsigned> mode = std::nullopt);

// Test seams. Production code never calls these; none of them weakens the
// transport (certificates stay verified, redirects stay https-only).
// Empty/nullopt/zero restores the built-in behaviour.
void setBaseURLForTesting(std::optional<std::string> url);
void setTimeoutsForTesting(std::chrono::milliseconds check, std::chrono::milliseconds download);
// Replaces how the running executable's path is found.
using ExecutablePathFn = std::function<Error(std::string& path)>;
void setExecutablePathForTesting(ExecutablePathFn fn);
// Replaces the copy of the download beside the executable (to make it
// fail in a controlled way).
using CopyFileFn =
    std::function<Error(const std::string& src, const std::string& dst, std::optional<unsigned>)>;
void setCopyFileForTesting(CopyFileFn fn);
// Replaces the renames that swap the new program in.
using RenameFn = std::function<Error(const std::string& from, const std::string& to)>;
void setRenameForTesting(RenameFn fn);
// Replaces the bound on a download whose manifest states no size.
void setDownloadBoundForTesting(std::int64_t bytes);

}  // namespace korvel::update
