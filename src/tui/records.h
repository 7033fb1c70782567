#pragma once
// Turns the Windows console's input records into the messages the byte
// decoder (tui/input.h) makes from a terminal's bytes: KeyMsg with the same
// key strings, MouseMsg as an SGR mouse report gives it, and WindowSizeMsg.
// Pure: fed records, it returns messages, so it is built and tested on every
// OS.
//
// Keys: typed text as itself (shift is part of it, as are AltGr characters);
// alt with a character is "alt+x"; ctrl with a letter or digit is
// "ctrl+x" / "ctrl+alt+x" (lower case, shift dropped, as a terminal's
// control byte carries no shift). Named keys ("up", "f5", "pgdown", ...) get
// the prefixes ctrl, alt, shift in that order; shift alone is dropped from
// enter, backspace, esc and space, which terminals send without it, and
// shift with tab is "shift+tab". A key repeated N times gives N messages.
// Key releases and lone modifier or lock keys give nothing.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/terminal.h"
#include "tui/program.h"

namespace korvel::tui {

class RecordDecoder {
 public:
  // Decodes `records` after those of earlier calls. The first half of a
  // character beyond U+FFFF at the end is held until the second comes.
  std::vector<Msg> feed(const std::vector<platform::ConsoleRecord>& records);

  // True while a first half is held; after `waitMs()` with nothing more the
  // caller calls `flush`, which gives it as U+FFFD.
  bool pending() const { return high_ != 0; }
  int waitMs() const { return 50; }
  std::vector<Msg> flush();

  // Which mouse events become messages, as a terminal in that mode would
  // report them: None drops them all, CellMotion drops motion with no button
  // held. The console reports them all; the default passes them all on.
  void setMouseMode(MouseMode mode) { mouseMode_ = mode; }

 private:
  void key(const platform::ConsoleRecord& r, std::vector<Msg>& out);
  void mouse(const platform::ConsoleRecord& r, std::vector<Msg>& out);

  char16_t high_ = 0;          // a first surrogate half waiting for its second
  std::uint32_t buttons_ = 0;  // the buttons held at the last mouse record
  std::optional<std::pair<int, int>> lastCell_;  // of the last mouse record, once there was one
  MouseMode mouseMode_ = MouseMode::AllMotion;
};

}  // namespace korvel::tui
