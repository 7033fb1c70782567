#pragma once
// A stand-in `claude` for tests: it records, for each run, its start and end
// times, its working directory and its arguments exactly, and can be told to
// answer, wait, close its output, start a process that hangs, hang itself,
// or exit with a given code. On POSIX it is a bash script; on Windows a small
// program (tests/support/standin) copied in as claude.exe.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace korvel::testing {

struct ClaudeCall {
  std::int64_t pid = 0;
  std::int64_t startNs = 0;
  std::int64_t endNs = 0;
  std::string cwd;
  std::vector<std::string> args;
};

// What each run does, in this order. Built up as, for example,
// StandInBehaviour().answering("x").exiting(3).
struct StandInBehaviour {
  double sleepSeconds = 0;   // waits this long first
  std::string stdinFile;     // copies its standard input to this file
  std::string answer;        // writes this to standard output
  std::string complaint;     // writes this to standard error
  std::string printEnv;      // then the value of this environment variable
  std::string childPidFile;  // starts a process that hangs; writes its pid here
  // (the run is recorded here)
  double closedOutputSeconds = 0;  // > 0: closes standard output, then waits this long
  bool hang = false;               // waits until it is killed
  bool killSelf = false;           // ends killed (SIGKILL; on Windows a fail-fast status)
  int exitCode = 0;

  StandInBehaviour& sleeping(double s) {
    sleepSeconds = s;
    return *this;
  }
  StandInBehaviour& savingInput(std::string file) {
    stdinFile = std::move(file);
    return *this;
  }
  StandInBehaviour& answering(std::string a) {
    answer = std::move(a);
    return *this;
  }
  StandInBehaviour& complaining(std::string text) {
    complaint = std::move(text);
    return *this;
  }
  StandInBehaviour& printingEnv(std::string name) {
    printEnv = std::move(name);
    return *this;
  }
  StandInBehaviour& startingChild(std::string pidFile) {
    childPidFile = std::move(pidFile);
    return *this;
  }
  StandInBehaviour& closingOutput(double s) {
    closedOutputSeconds = s;
    return *this;
  }
  StandInBehaviour& hanging() {
    hang = true;
    return *this;
  }
  StandInBehaviour& killed() {
    killSelf = true;
    return *this;
  }
  StandInBehaviour& exiting(int code) {
    exitCode = code;
    return *this;
  }
};

class ClaudeStandIn {
 public:
  // `sleepSeconds` > 0 makes each run last that long before it records.
  explicit ClaudeStandIn(double sleepSeconds = 0);
  explicit ClaudeStandIn(const StandInBehaviour& behaviour);
  ~ClaudeStandIn();  // removes its directory
  ClaudeStandIn(const ClaudeStandIn&) = delete;
  ClaudeStandIn& operator=(const ClaudeStandIn&) = delete;

  // The directory holding the `claude` program (put it first on PATH).
  std::string binDir() const { return root_ + "/bin"; }
  // The full path of the program.
  std::string program() const;
  // A scratch directory of the stand-in's own, removed with it.
  const std::string& root() const { return root_; }

  // The finished runs, in the order they started.
  std::vector<ClaudeCall> calls() const;
  // Waits until at least `n` runs have finished; false on time-out.
  bool waitForCalls(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  std::string root_;
};

// Polls until no process with this id runs any more; false if one still
// does after `timeout`.
bool waitProcessGone(std::int64_t pid,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

}  // namespace korvel::testing
