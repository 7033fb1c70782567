#pragma once
// End-to-end tests in a real terminal: a tmux server of the test's own
// (socket "korvel-test-<pid>-<n>", no user configuration, no status line)
// with one session that runs one command in one pane. The pane stays after
// the command ends, so its screen and exit status can still be read. The
// server is killed when the object goes.
//
//   TmuxSession t({.width = 80, .height = 24, .command = KORVEL_EXE,
//                  .env = {{"HOME", home.path()}}});
//   ASSERT_TRUE(t.ok()) << t.error();
//   ASSERT_TRUE(t.waitFor("KORVEL")) << t.capture();
//   t.sendKeys({"q"});
//   EXPECT_EQ(t.waitExit(), 0);
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::testing {

struct TmuxOptions {
  int width = 80;
  int height = 24;
  // A shell command line (tmux runs it with sh -c).
  std::string command;
  // Set in the command's environment, on top of the test's own.
  std::vector<std::pair<std::string, std::string>> env;
  // Working directory; empty: the test's current directory.
  std::string workDir;
};

class TmuxSession {
 public:
  explicit TmuxSession(const TmuxOptions& opts);
  ~TmuxSession();  // kills the server
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // False when the session could not be started; `error` says why.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Presses keys by their tmux names: "q", "Enter", "Escape", "C-c", "Up",
  // "F5", "BTab" (shift+tab), "Space".
  void sendKeys(std::initializer_list<std::string_view> keys);
  // Types `text` as it is; raw escape sequences go through unchanged.
  void sendText(std::string_view text);
  // Pastes `text` the way a terminal does: bracketed when the program
  // turned bracketed paste on.
  void paste(std::string_view text);

  // The visible screen: one line per row, trailing blanks cut. With
  // `styles`, the SGR sequences of the cells are included; with `history`,
  // the lines that scrolled off the top come first.
  std::string capture(bool styles = false, bool history = false);
  // Row `row` (0-based) of `capture()`, empty when there is no such row.
  std::string line(int row);
  // Polls the screen until it holds `text`; false at the time-out.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Polls the screen until it no longer holds `text`.
  bool waitForGone(std::string_view text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Resizes the window as a user dragging its terminal would.
  void resize(int width, int height);
  // A tmux format evaluated for the pane, e.g. "#{alternate_on}".
  std::string query(std::string_view format);
  // Process ID of the pane's command.
  int panePid();
  // Waits until the command has ended. Its exit status; minus the signal
  // number when a signal killed it; nullopt while it still runs at the time-out.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Runs any other tmux command against this server; its standard output.
  std::string tmux(std::vector<std::string> args);

 private:
  std::string socket_;
  std::string socketPath_;
  std::string error_;
};

// A program of the build (`exe`) in a width×height pane, with `home` as its
// HOME and working directory and `env` set on top.
TmuxOptions programInHome(const std::string& exe, const std::string& home, int width, int height,
                          std::vector<std::pair<std::string, std::string>> env = {});

// The test's PATH with `dir` first, for a pane's environment.
std::string pathWithFirst(const std::string& dir);

}  // namespace korvel::testing
