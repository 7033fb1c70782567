#pragma once
// A stand-in `claude` for launch tests: a bash script that records, for each
// run, its start and end times, its working directory and its arguments
// exactly (NUL-separated, so newlines and quotes survive), then exits 0.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace korvel::testing {

struct ClaudeCall {
  std::int64_t startNs = 0;
  std::int64_t endNs = 0;
  std::string cwd;
  std::vector<std::string> args;
};

class ClaudeStandIn {
 public:
  // `sleepSeconds` > 0 makes each run last that long before it records.
  explicit ClaudeStandIn(double sleepSeconds = 0);
  ~ClaudeStandIn();  // removes its directory
  ClaudeStandIn(const ClaudeStandIn&) = delete;
  ClaudeStandIn& operator=(const ClaudeStandIn&) = delete;

  // The directory holding the `claude` script (put it first on PATH).
  std::string binDir() const { return root_ + "/bin"; }
  // A scratch directory of the stand-in's own, removed with it.
  const std::string& root() const { return root_; }

  // The finished runs, in the order they started.
  std::vector<ClaudeCall> calls() const;
  // Waits until at least `n` runs have finished; false on time-out.
  bool waitForCalls(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  std::string root_;
};

}  // namespace korvel::testing
