/*
 * Replays terminal output onto a grid of cells, so that a test can compare whole rows instead of
 * raw bytes. apply() walks the bytes and hands each piece on: escape() carries out a sequence and
 * returns the index after it, lineFeed() moves down, and put() stores a character at the cursor.
 * They share the cursor and the grid that altScreen selects. This state carries over from one
 * apply() to the next, so successive frames build on each other.
 */
#pragma once
// A minimal terminal screen for checking what the renderer writes: cursor
// motion, erasing, text in cells (each character as wide as korvel measures
// it: zero-width ones join the cell before), the alternate screen and
// autowrap. It notes whether the screen scrolled.
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.h"
#include "tui/width.h"

namespace korvel::tui {

class FakeTerm {
 public:
  FakeTerm(int width, int height) : w_(width), h_(height) {
    main_ = blank();
    alt_ = blank();
  }

  bool scrolled = false;
  bool altScreen = false;
  bool autowrap = true;
  bool lockAutowrap = false;  // act like a terminal that cannot turn autowrap off
  bool cursorVisible = true;
  std::string title;

  // Row `r` of the screen on show, trailing blanks cut.
  std::string row(int r) const {
    std::string s;
    for (const auto& cell : screen()[r]) s += cell;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (int r = 0; r < h_; ++r) out.push_back(row(r));
    return out;
  }
  int cursorRow() const { return r_; }

  void apply(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == 0x1b) {
        i = escape(s, i);
      } else if (c == '\r') {
        c_ = 0, ++i;
      } else if (c == '\n') {
        lineFeed(), ++i;
      } else {
        std::size_t start = i;
        char32_t cp = utf8::decode(s, i);
        put(std::string(s.substr(start, i - start)), runeWidth(cp));
      }
    }
  }

 private:
  using Grid = std::vector<std::vector<std::string>>;
  Grid blank() const { return Grid(h_, std::vector<std::string>(w_, " ")); }
  Grid& screen() { return altScreen ? alt_ : main_; }
  const Grid& screen() const { return altScreen ? alt_ : main_; }

  // Keeps the column, so text needs "\r\n" to start again at the left edge. On the bottom row the
  // top row is dropped and a blank one added, which keeps the grid at h_ rows.
  void lineFeed() {
    if (r_ + 1 < h_) {
      ++r_;
      return;
    }
    scrolled = true;
    Grid& g = screen();
    g.erase(g.begin());
    g.emplace_back(w_, " ");
  }

  void put(const std::string& ch, int cells) {
    if (cells == 0) {
      // At column 0 there is no cell to join, so the character is dropped.
      if (c_ > 0) screen()[r_][c_ - 1] += ch;
      return;
    }
    // c_ may rest at w_ after a full row: on a width of 10, ten narrow characters wrap nothing and
    // the eleventh does. A wide character with one cell left wraps as well.
    if (c_ + cells > w_) {
      if (autowrap) {
        c_ = 0;
        lineFeed();
      } else {
        c_ = w_ - cells;
      }
    }
    screen()[r_][c_] = ch;
    // An empty string, not a blank, so that row() shows a wide character once with no gap after
    // it.
    if (cells == 2) screen()[r_][c_ + 1] = "";
    c_ += cells;
  }

  void eraseLine(int r, int from, int to) {
    for (int c = from; c < to; ++c) screen()[r][c] = " ";
  }

  std::size_t escape(std::string_view s, std::size_t i) {
    if (i + 1 >= s.size()) return i + 1;
    if (s[i + 1] == ']') {  // OSC: the title
      std::size_t end = s.find('\a', i);
      std::string body(s.substr(i + 2, end - i - 2));
      if (body.rfind("2;", 0) == 0) title = body.substr(2);
      return end + 1;
    }
    if (s[i + 1] != '[') return i + 2;
    std::size_t j = i + 2;
    bool priv = j < s.size() && s[j] == '?';
    if (priv) ++j;
    // The initial zero means args[0] exists even when the sequence has no numbers; "5;12" gives
    // {5, 12}.
    std::vector<int> args{0};
    for (; j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';'); ++j) {
      if (s[j] == ';') {
        args.push_back(0);
      } else {
        args.back() = args.back() * 10 + (s[j] - '0');
      }
    }
    char f = s[j];
    // A missing or zero count means 1 for cursor moves. Modes and erasing test args[0] itself,
    // because there 0 is a value of its own.
    int n = args[0] == 0 ? 1 : args[0];
    if (priv && (f == 'h' || f == 'l')) {
      bool on = f == 'h';
      if (args[0] == 1049) {
        altScreen = on;
        // Only the alternate grid is cleared; main_ keeps its text and shows again when the mode
        // is switched off.
        if (on) alt_ = blank();
      }
      if (args[0] == 7 && !lockAutowrap) autowrap = on;
      if (args[0] == 25) cursorVisible = on;
    } else if (f == 'H') {
      r_ = std::min(h_, n) - 1;
      c_ = std::min(w_, args.size() > 1 && args[1] ? args[1] : 1) - 1;
    } else if (f == 'A') {
      r_ = std::max(0, r_ - n);
    } else if (f == 'B') {
      r_ = std::min(h_ - 1, r_ + n);
    } else if (f == 'J') {
      if (args[0] == 2) {
        screen() = blank();
      } else {
        eraseLine(r_, c_, w_);
        for (int r = r_ + 1; r < h_; ++r) eraseLine(r, 0, w_);
      }
    } else if (f == 'K') {
      if (args[0] == 2) {
        eraseLine(r_, 0, w_);
      } else {
        eraseLine(r_, c_, w_);
      }
    }
    return j + 1;
  }

  int w_, h_;
  int r_ = 0, c_ = 0;
  Grid main_, alt_;
};

}  // namespace korvel::tui
