#pragma once
// Turns views into the bytes that draw them. Pure: it returns bytes and
// keeps the last frame, so it can be tested without a terminal.
//
// Frames are drawn line by line at absolute positions (alternate screen) or
// relative to where the program started (main screen), and only the lines
// that changed since the last frame are written. A frame is clipped to the
// terminal; autowrap is off while the program runs and no line feed is ever
// written on the alternate screen, so the terminal never scrolls.
#include <string>
#include <string_view>
#include <vector>

#include "tui/program.h"

namespace korvel::tui {

// One line of a frame made fit for the screen: cut to at most `maxCells`
// cells without cutting an escape sequence or a two-cell character, SGR
// sequences kept, every other control byte or sequence dropped, and SGR
// reset at the end when the line set any.
struct ScreenLine {
  std::string bytes;
  int cells = 0;
  friend bool operator==(const ScreenLine&, const ScreenLine&) = default;
};
ScreenLine clipLine(std::string_view line, int maxCells);

class Renderer {
 public:
  // The bytes that show `view` on a terminal of `width` x `height` cells,
  // given what the previous calls drew. The first call also sets the
  // terminal up (hidden cursor, bracketed paste, autowrap off).
  std::string render(const View& view, int width, int height);
  // The next render redraws every line (the screen was changed behind our
  // back: a resize, or another program used the terminal).
  void invalidate();
  // The bytes that undo what the renders set up: modes off, cursor shown,
  // main screen (or the cursor below the frame when drawn on it).
  std::string restoreSequence() const;
  // Forgets everything: the next render starts as the first one.
  void reset();

 private:
  bool started_ = false;
  bool full_ = true;
  bool alt_ = false;
  MouseMode mouse_ = MouseMode::None;
  std::string title_;
  int width_ = 0;
  int height_ = 0;
  std::vector<ScreenLine> lines_;  // what is on screen
  // Main-screen drawing: rows in use below the start row, and the cursor's row.
  int rows_ = 1;
  int row_ = 0;
};

}  // namespace korvel::tui
