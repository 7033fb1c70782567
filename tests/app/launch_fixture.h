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

#include "app/launcher.h"
#include "platform/error.h"
#include "platform/process.h"
#include "support/scoped_env.h"

namespace korvel::app::testing {

// Records every program korvel starts detached instead of starting it.
class StartRecorder {
 public:
  explicit StartRecorder(Error result = {}) : result_(std::move(result)) {
    platform::setStarterForTesting([this](const platform::SpawnRequest& r) {
      std::lock_guard lock(mu_);
      reqs_.push_back(r);
      return result_;
    });
  }
  ~StartRecorder() { platform::setStarterForTesting({}); }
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

// Runs a bash command line in `dir` and returns what it wrote.
inline platform::CaptureResult runBash(const std::string& cmd, const std::string& dir = {}) {
  return platform::runCapture({"bash", {"-c", cmd}, dir}, std::chrono::seconds(20));
}

}  // namespace korvel::app::testing
