#pragma once
// Self-update: the version check against the update server's manifest and
// the verified download and installation of a new executable.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"

namespace korvel::update {

inline constexpr const char* kVersion = "0.1.1";
inline constexpr const char* kUserAgent = "korvel/0.1.1";
inline constexpr const char* kManifestPath = "/korvel/last-version.json";

// The update server's base address from the build ("" = no update check).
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

// Asks the server; an offer only when it names a newer version for this
// platform. Every failure gives nullopt, silently.
std::optional<Offer> checkForUpdate();

// Downloads, verifies and installs; an empty Error on success.
Error selfUpdate(const std::string& downloadURL, const std::string& expectedSHA256,
                 const std::string& newVersion);

// True when `v2` is a newer version than `v1` (dotted numeric parts).
bool semverCompare(const std::string& v1, const std::string& v2);
long long parseSemverPart(const std::string& part);

Error copyFile(const std::string& src, const std::string& dst);

}  // namespace korvel::update
