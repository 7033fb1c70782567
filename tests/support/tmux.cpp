/*
 * Drives a private tmux server by running the tmux program once per request, with the socket name
 * selecting the server. The constructor starts server, session and command in a single call;
 * input, screen reading and format queries then all go through tmux(). Nothing is pushed back from
 * the pane, so the wait functions poll every 20 ms until a deadline. A failed start is kept in
 * error_ rather than thrown, so a test should check ok() before it goes on.
 */
#include "support/tmux.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/process.h"

namespace korvel::testing {
namespace {

// The same session name serves every object, since each has a server of its own.
const char* const kTarget = "korvel-test";

std::string trimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

TmuxSession::TmuxSession(const TmuxOptions& opts) {
  static std::atomic<int> counter{0};
  // The process ID separates test programs running at the same time, the counter the sessions
  // within one of them.
  socket_ = "korvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // The pane stays when its command ends, without tmux's "Pane is dead"
  // line, which would scroll the screen the test wants to read.
  std::vector<std::string> args = {"start-server",
                                   ";",
                                   "set-option",
                                   "-g",
                                   "remain-on-exit",
                                   "on",
                                   ";",
                                   "set-option",
                                   "-g",
                                   "remain-on-exit-format",
                                   "",
                                   ";",
                                   "set-option",
                                   "-g",
                                   "status",
                                   "off",
                                   ";",
                                   "new-session",
                                   "-d",
                                   "-s",
                                   kTarget,
                                   "-x",
                                   std::to_string(opts.width),
                                   "-y",
                                   std::to_string(opts.height)};
  // These options belong to new-session, the last command in the list, so they must come before
  // the shell command, which ends it.
  if (!opts.workDir.empty()) args.insert(args.end(), {"-c", opts.workDir});
  for (const auto& [k, v] : opts.env) args.insert(args.end(), {"-e", k + "=" + v});
  args.push_back(opts.command);
  // The empty configuration file is named only here, because tmux reads its configuration when the
  // server starts. The ";" arguments reach tmux as they are and separate its commands.
  platform::SpawnRequest req{"tmux", {"-L", socket_, "-f", "/dev/null"}, ""};
  req.args.insert(req.args.end(), args.begin(), args.end());
  platform::CaptureResult r = platform::runCapture(req, std::chrono::seconds(10));
  if (!r.ok()) {
    error_ = "tmux new-session failed" + (r.error ? ": " + r.error.message() : std::string());
    return;
  }
  // Asked now, while the server is alive, for the destructor to use after killing it. It stays
  // empty when the start failed.
  socketPath_ = trimEnd(tmux({"display-message", "-p", "#{socket_path}"}));
}

TmuxSession::~TmuxSession() {
  tmux({"kill-server"});
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
}

// Returns whatever was captured on standard output; a failure is not reported, so callers may get
// an empty string.
std::string TmuxSession::tmux(std::vector<std::string> args) {
  platform::SpawnRequest req{"tmux", {"-L", socket_}, ""};
  req.args.insert(req.args.end(), args.begin(), args.end());
  return platform::runCapture(req, std::chrono::seconds(10)).out;
}

void TmuxSession::sendKeys(std::initializer_list<std::string_view> keys) {
  std::vector<std::string> args = {"send-keys", "-t", kTarget};
  for (auto k : keys) args.emplace_back(k);
  tmux(args);
}

// With -l tmux does not look up key names: "Enter" types five letters here, but presses the key in
// sendKeys.
void TmuxSession::sendText(std::string_view text) {
  tmux({"send-keys", "-t", kTarget, "-l", std::string(text)});
}

// Two calls: the text is stored in a named buffer, then pasted. -p adds the brackets if the
// program asked for them, and -d deletes the buffer afterwards.
void TmuxSession::paste(std::string_view text) {
  tmux({"set-buffer", "-b", "korvel-test", std::string(text)});
  tmux({"paste-buffer", "-p", "-d", "-b", "korvel-test", "-t", kTarget});
}

std::string TmuxSession::capture(bool styles, bool history) {
  std::vector<std::string> args = {"capture-pane", "-p", "-t", kTarget};
  if (styles) args.emplace_back("-e");
  if (history) args.insert(args.end(), {"-S", "-"});
  return tmux(args);
}

// Skips `row` newlines, then cuts at the next one. In "ab\ncd\n", row 1 starts at 3 and ends at 5,
// giving "cd".
std::string TmuxSession::line(int row) {
  std::string screen = capture();
  std::size_t start = 0;
  for (int r = 0; r < row; ++r) {
    start = screen.find('\n', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  std::size_t end = screen.find('\n', start);
  return screen.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Looks before it checks the clock, so even a zero time-out examines the screen once.
bool TmuxSession::waitFor(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (capture().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Text that has not been drawn yet counts as gone, as does an empty capture. Wait for the text to
// appear first if its disappearance is the point.
bool TmuxSession::waitForGone(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (capture().find(text) == std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TmuxSession::resize(int width, int height) {
  tmux({"resize-window", "-t", kTarget, "-x", std::to_string(width), "-y", std::to_string(height)});
}

std::string TmuxSession::query(std::string_view format) {
  return trimEnd(tmux({"display-message", "-p", "-t", kTarget, std::string(format)}));
}

// An empty or non-numeric answer makes stoi throw, which becomes -1.
int TmuxSession::panePid() {
  try {
    return std::stoi(query("#{pane_pid}"));
  } catch (...) {
    return -1;
  }
}

std::optional<int> TmuxSession::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Counts the polls that found the pane dead but without a status; every tenth one gives the
  // server a short-lived child to collect.
  int deadPolls = 0;
  for (;;) {
    std::string s = query("#{pane_dead}:#{pane_dead_status}:#{pane_dead_signal}");
    // A living pane does not start with "1:". "1:3:" is an exit with status 3; "1::9" has an empty
    // status and signal 9, and returns -9.
    if (s.rfind("1:", 0) == 0) {
      std::size_t colon = s.find(':', 2);
      std::string status = s.substr(2, colon - 2);
      std::string signal = colon == std::string::npos ? "" : s.substr(colon + 1);
      if (!status.empty()) return std::stoi(status);
      if (!signal.empty()) return -std::stoi(signal);
      // Dead, but tmux has not collected the status yet. tmux 3.3 now and
      // then misses the end of a pane's command while it serves a client;
      // the next child of the server that ends makes it collect them all.
      if (++deadPolls % 10 == 0) tmux({"run-shell", "true"});
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TmuxOptions programInHome(const std::string& exe, const std::string& home, int width, int height,
                          std::vector<std::pair<std::string, std::string>> env) {
  // Put in front, so that the caller's own entries follow and win: {A=1} becomes HOME,
  // CLAUDE_CONFIG_DIR, A.
  env.insert(env.begin(), {"HOME", home});
  // Empty is as unset: the store is the one under `home` unless the test
  // names another (a later entry wins).
  env.insert(env.begin() + 1, {"CLAUDE_CONFIG_DIR", ""});
  // The quotes keep a path with spaces one word for the shell; `exe` itself must hold no single
  // quote.
  return TmuxOptions{width, height, "'" + exe + "'", std::move(env), home};
}

// Only builds the value; the test's own PATH is unchanged. It takes effect when passed as PATH in
// a pane's environment.
std::string pathWithFirst(const std::string& dir) {
  const char* path = std::getenv("PATH");
  return dir + ":" + (path != nullptr ? path : "");
}

}  // namespace korvel::testing
