#pragma once
// The controlling terminal as the full-screen runtime needs it: raw mode on
// standard input, output on standard output, the window size, and a wait
// that wakes on input, on a window-size change or on a `Waker`.
//
// A POSIX terminal delivers its input as bytes; the Windows console as input
// records (key presses, mouse events, buffer resizes), which `read` hands
// over as `ConsoleRecord`s.
//
// While raw mode is on, the saved settings are also put back when the
// process is ended from outside or crashes, after the restore sequence given
// by `setRestoreSequence` is written. POSIX: by signal handlers (SIGTERM,
// SIGHUP, SIGINT, SIGQUIT and the crash signals), which then let the signal
// take its default action. Windows: by the console control handler (closing
// the console window, logging off, shutting down), then the process ends;
// and by the handlers of unhandled exceptions and of abort().
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One Windows console input record, field by field, so that reading it
// needs no Windows header. The bit and key code values are those of the
// Windows console API. Focus and menu records are never delivered.
struct ConsoleRecord {
  enum class Type : std::uint8_t { Key, Mouse, Resize };
  Type type = Type::Key;

  // Key: pressed (true) or let go, how many times it repeated, the
  // virtual-key code (VK_*), and the UTF-16 unit it typed (0 for none; a
  // character beyond U+FFFF comes as two records, one half each).
  bool keyDown = false;
  std::uint16_t repeat = 1;
  std::uint16_t virtualKey = 0;
  char16_t unit = 0;
  // Key and mouse: the modifier and lock keys held (k*Alt, k*Ctrl, ...).
  std::uint32_t controlKeys = 0;
  // Mouse: the cell, 0-based from the top-left of the window; the buttons
  // held now (k*Button; for a wheel event the high 16 bits are the signed
  // wheel delta); what happened (kMouseMoved, ...; 0 is a press or release).
  int x = 0;
  int y = 0;
  std::uint32_t buttons = 0;
  std::uint32_t mouseFlags = 0;
  // Resize: the new size of the console's screen buffer, in cells.
  int width = 0;
  int height = 0;

  static constexpr std::uint32_t kRightAlt = 0x0001;
  static constexpr std::uint32_t kLeftAlt = 0x0002;
  static constexpr std::uint32_t kRightCtrl = 0x0004;
  static constexpr std::uint32_t kLeftCtrl = 0x0008;
  static constexpr std::uint32_t kShift = 0x0010;
  static constexpr std::uint32_t kNumLock = 0x0020;
  static constexpr std::uint32_t kScrollLock = 0x0040;
  static constexpr std::uint32_t kCapsLock = 0x0080;
  static constexpr std::uint32_t kEnhancedKey = 0x0100;

  static constexpr std::uint32_t kLeftButton = 0x0001;
  static constexpr std::uint32_t kRightButton = 0x0002;
  static constexpr std::uint32_t kMiddleButton = 0x0004;
  static constexpr std::uint32_t kButton4 = 0x0008;
  static constexpr std::uint32_t kButton5 = 0x0010;

  static constexpr std::uint32_t kMouseMoved = 0x0001;
  static constexpr std::uint32_t kDoubleClick = 0x0002;
  static constexpr std::uint32_t kWheeled = 0x0004;
  static constexpr std::uint32_t kHWheeled = 0x0008;

  friend bool operator==(const ConsoleRecord&, const ConsoleRecord&) = default;
};

// Input taken by one `Terminal::read`: bytes from a POSIX terminal, records
// from the Windows console (each OS fills only its own kind).
struct TermInput {
  std::string bytes;
  std::vector<ConsoleRecord> records;
  bool closed = false;  // end of input: nothing more will come
};

// What ended a `Terminal::wait`; all false means the time-out passed.
struct TermEvents {
  bool input = false;    // input (or end of input) is waiting on stdin
  bool resized = false;  // the window size may have changed (POSIX; the
                         // Windows console sends a Resize record instead)
  bool woken = false;    // a Waker was called
};

class Terminal {
 public:
  // Takes the terminal on standard input. Fails when standard input is not a
  // terminal (on Windows: not a console), or when another Terminal is open.
  // Nothing is changed yet.
  static std::unique_ptr<Terminal> open(Error& err);
  ~Terminal();  // restores the terminal (as `restore`) and removes the handlers
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Raw mode: no echo, no line editing, no signals from keys, no output
  // processing (on Windows: escape sequences on, UTF-8 in and out, mouse
  // and window-size records on, quick edit off). ctrl+c is read as a key:
  // the byte 0x03 on POSIX, a ctrl+C key record on Windows, where the
  // console's ctrl+c and ctrl+break events are turned into such a record.
  Error makeRaw();
  // Writes the restore sequence and puts back the settings saved at `open`.
  // Does nothing when raw mode is not on.
  void restore();
  // The bytes that undo what was written to the screen (modes, alternate
  // screen); written by `restore` and by the handlers above. At most 255 bytes.
  void setRestoreSequence(std::string_view seq);

  // The window size; 80x24 when the terminal does not know it.
  TermSize size() const;
  // Writes all of `bytes` to standard output.
  void write(std::string_view bytes);
  // Replaces what `in` holds with the input available on standard input.
  // POSIX: blocks until some is; Windows: comes back empty when nothing is
  // (the console also wakes `wait` for records that are not delivered).
  Error read(TermInput& in);
  // Sleeps until something happens or `timeoutMs` passes (none: no
  // time-out). Uses no CPU while it waits.
  TermEvents wait(std::optional<int> timeoutMs);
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
