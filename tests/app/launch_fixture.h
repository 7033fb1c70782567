#pragma once
// Shared pieces of the launch tests: a recording program starter, a forced
// launch mode, environment overrides and a decoder for encoded commands that
// does not share code with korvel.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// windows.h first: wincrypt.h depends on it.
#include <wincrypt.h>
#endif

#include "app/launcher.h"
#include "platform/error.h"
#include "platform/process.h"
#include "support/scoped_env.h"

namespace korvel::app::testing {

// Records every program korvel starts detached instead of starting it. The
// directories launched in are taken to exist (the tests' catalogues name
// made-up ones) unless `realDirs` asks for the real check.
class StartRecorder {
 public:
  explicit StartRecorder(Error result = {}, bool realDirs = false) : result_(std::move(result)) {
    platform::setStarterForTesting([this](const platform::SpawnRequest& r) {
      std::lock_guard lock(mu_);
      reqs_.push_back(r);
      return result_;
    });
    if (!realDirs) setLaunchDirCheckForTesting([](const std::string&) { return true; });
  }
  ~StartRecorder() {
    platform::setStarterForTesting({});
    setLaunchDirCheckForTesting({});
  }
  StartRecorder(const StartRecorder&) = delete;
  StartRecorder& operator=(const StartRecorder&) = delete;

  std::vector<platform::SpawnRequest> requests() const {
    std::lock_guard lock(mu_);
    return reqs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<platform::SpawnRequest> reqs_;
  Error result_;
};

class ForcedLaunchMode {
 public:
  explicit ForcedLaunchMode(LaunchMode m) { setLaunchModeForTesting(m); }
  ~ForcedLaunchMode() { setLaunchModeForTesting(std::nullopt); }
  ForcedLaunchMode(const ForcedLaunchMode&) = delete;
  ForcedLaunchMode& operator=(const ForcedLaunchMode&) = delete;
};

using EnvOverride = korvel::testing::ScopedEnv;

#ifdef _WIN32
// Base64 -> UTF-16LE -> UTF-8 through Crypt32 and the system's own UTF-8
// conversion.
inline std::string decodeEncodedCommand(const std::string& encoded) {
  if (encoded.empty()) return {};
  DWORD size = 0;
  if (!CryptStringToBinaryA(encoded.data(), static_cast<DWORD>(encoded.size()), CRYPT_STRING_BASE64,
                            nullptr, &size, nullptr, nullptr)) {
    ADD_FAILURE() << "not Base64: " << encoded;
    return {};
  }
  std::string bytes(size, '\0');
  if (!CryptStringToBinaryA(encoded.data(), static_cast<DWORD>(encoded.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(bytes.data()), &size, nullptr, nullptr)) {
    ADD_FAILURE() << "not Base64: " << encoded;
    return {};
  }
  bytes.resize(size);
  EXPECT_EQ(bytes.size() % 2, 0u) << "odd number of UTF-16 bytes";
  std::wstring wide(bytes.size() / 2, L'\0');
  for (std::size_t i = 0; i < wide.size(); ++i)
    wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                   (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                    static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  EXPECT_GT(n, 0) << "not UTF-16";
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                      out.data(), n, nullptr, nullptr);
  return out;
}
#else
// Base64 -> UTF-16LE -> UTF-8 through coreutils and iconv in a real bash.
inline std::string decodeEncodedCommand(const std::string& encoded) {
  auto res = platform::runCapture(
      {"bash",
       {"-c", "printf %s \"$1\" | base64 -d | iconv -f UTF-16LE -t UTF-8", "decode", encoded},
       {}},
      std::chrono::seconds(20));
  EXPECT_TRUE(res.ok()) << "decoder failed: " << res.error.message();
  return res.out;
}
#endif

// Runs a bash command line in `dir` and returns what it wrote.
inline platform::CaptureResult runBash(const std::string& cmd, const std::string& dir = {}) {
  return platform::runCapture({"bash", {"-c", cmd}, dir}, std::chrono::seconds(20));
}

}  // namespace korvel::app::testing
