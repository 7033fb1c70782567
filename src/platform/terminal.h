#pragma once
// The controlling terminal as the full-screen runtime needs it: raw mode on
// standard input, output on standard output, the window size, and a wait
// that wakes on input, on a window-size change or on a `Waker`.
//
// While raw mode is on, the saved settings are also put back by signal
// handlers (SIGTERM, SIGHUP, SIGINT, SIGQUIT and the crash signals), which
// first write the restore sequence given by `setRestoreSequence` and then
// let the signal take its default action.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace korvel::platform {

struct TermSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const TermSize&, const TermSize&) = default;
};

// Wakes a `Terminal::wait` from any thread. It stays valid after the
// terminal is gone (a late wake is simply lost), so background threads may
// keep one as long as they like.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() = 0;
};

// What ended a `Terminal::wait`; all false means the time-out passed.
struct TermEvents {
  bool input = false;    // bytes (or end of input) are waiting on stdin
  bool resized = false;  // the window size may have changed
  bool woken = false;    // a Waker was called
};

class Terminal {
 public:
  // Takes the terminal on standard input. Fails when standard input is not a
  // terminal, or when another Terminal is open. Nothing is changed yet.
  static std::unique_ptr<Terminal> open(Error& err);
  ~Terminal();  // restores the terminal (as `restore`) and removes the handlers
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Raw mode: no echo, no line editing, no signals from keys (ctrl+c is
  // read as a byte), no output processing.
  Error makeRaw();
  // Writes the restore sequence and puts back the settings saved at `open`.
  // Does nothing when raw mode is not on.
  void restore();
  // The bytes that undo what was written to the screen (modes, alternate
  // screen); written by `restore` and by the signal handlers. At most 255 bytes.
  void setRestoreSequence(std::string_view seq);

  // The window size; 80x24 when the terminal does not know it.
  TermSize size() const;
  // Writes all of `bytes` to standard output.
  void write(std::string_view bytes);
  // Reads what is available on standard input (blocks when nothing is).
  // 0 with no error means end of input.
  std::size_t read(char* buf, std::size_t len, Error& err);
  // Sleeps until something happens or `timeoutMs` passes (negative: no
  // time-out). Uses no CPU while it waits.
  TermEvents wait(int timeoutMs);
  std::shared_ptr<Waker> waker() const;

  // True when standard error is this same terminal, so that writing to it
  // would draw over the screen.
  bool stderrIsTerminal() const;

 private:
  struct Impl;
  explicit Terminal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::platform
