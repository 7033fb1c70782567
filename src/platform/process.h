#pragma once
// Starting other programs. No shell is ever put in between: the program is
// found through the executable search path and each argument is passed as is.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace korvel::platform {

struct SpawnRequest {
  std::string program;            // a name looked up in PATH, or a path
  std::vector<std::string> args;  // the arguments after the program name
  std::string workDir;            // empty: the current directory
  // runCapture only: bytes written to the program's standard input, which
  // is then closed. Empty: standard input is the null device.
  std::string input = {};
};

// The cores this process may run on: its affinity where the system tells
// it (taskset, a container's CPU set narrow it), else the machine's; at
// least 1.
int usableCores();

// True when `program`, looked up as runCapture looks it up, is a batch file
// (".cmd" or ".bat" on Windows, such as npm's "claude.cmd" shim). Windows
// runs those through cmd.exe, which reads its command line as commands, so
// runCapture starts one only when the batch file's path and every argument
// are made of characters cmd.exe takes literally (letters, digits and
// "-_./:=+,@\"); anything else, such as a prompt, must travel in `input`.
// Always false on POSIX.
bool isBatchProgram(const std::string& program);

// Starts a program without waiting for it. Its standard streams are not
// connected to korvel's (they read from and write to /dev/null), it gets its
// own process group, and it is reaped in the background so that no zombie is
// left. The error says why it could not be started.
Error startDetached(const SpawnRequest& req);

struct CaptureResult {
  bool started = false;    // false: the program could not be started
  bool timedOut = false;   // killed at the time-out
  std::optional<int> exitStatus;  // exit status when it exited normally
  std::string out;         // what it wrote to standard output
  bool truncated = false;  // output went beyond maxOutput and was cut
  // The start of what it wrote to standard error (at most kMaxErrorOutput
  // bytes; the rest is dropped). Always empty on Windows, where standard
  // error goes to the null device.
  std::string err;
  bool stopped = false;    // killed by stopRunningCaptures (korvel is ending)
  Error error;             // why it could not be started or waited for
  bool ok() const { return started && !timedOut && exitStatus == 0; }
};

inline constexpr std::size_t kMaxErrorOutput = 64 * 1024;

// Runs a program with standard input from `req.input` (or the null device),
// and standard output collected (at most `maxOutput` bytes kept; the rest is
// read and dropped so the child never blocks), standard error likewise into
// `err` (see there). A program that exits without reading its input is no
// error: the write of the input ends, and SIGPIPE never reaches korvel. The program runs
// in its own process group; when `timeout` passes, the whole group is killed.
// The child is always reaped before this returns.
CaptureResult runCapture(const SpawnRequest& req, std::chrono::milliseconds timeout,
                         std::size_t maxOutput = 4 * 1024 * 1024);

// Kills the programs that runCapture calls are waiting for right now, each
// with everything it started (its process group); those calls then return
// at once, not ok. From then on runCapture starts nothing. For the end of
// korvel: a background run whose answer nobody will read must not outlive it.
void stopRunningCaptures();

// Runs a program in the foreground with korvel's own standard streams and
// waits for it; returns its exit status, none when it did not exit normally
// or could not be started. Used while the terminal is handed over to the
// program.
std::optional<int> runForeground(const SpawnRequest& req, Error& err);

// Seam for tests: replaces how `startDetached` starts programs. Pass an
// empty function to restore the real starter.
using Starter = std::function<Error(const SpawnRequest&)>;
void setStarterForTesting(Starter starter);

}  // namespace korvel::platform
