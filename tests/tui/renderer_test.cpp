#include "tui/renderer.h"

#include <gtest/gtest.h>

#include "tui/fake_term.h"

namespace korvel::tui {
namespace {

using Rows = std::vector<std::string>;

View screen(std::string content, bool alt = true) {
  View v;
  v.content = std::move(content);
  v.altScreen = alt;
  return v;
}

TEST(ClipLine, CutsAtTheWidthWithoutBreakingSequencesOrWideCharacters) {
  struct Case {
    std::string in;
    int max;
    std::string want;
    int cells;
  } cases[] = {
      {"hello", 10, "hello", 5},
      {"hello", 3, "hel", 3},
      {"hello", 0, "", 0},
      {"工作空间", 5, "工作", 4},  // the third would cross the edge
      {"a工", 2, "a", 1},
      {"\x1b[1;31mred\x1b[0m text", 5, "\x1b[1;31mred\x1b[0m t\x1b[0m", 5},
      {"\x1b[38;2;255;0;0mabcdef", 3, "\x1b[38;2;255;0;0mabc\x1b[0m", 3},
      // Only SGR survives: controls and other sequences would move the cursor.
      {"a\tb\rc\a\x7f", 10, "abc", 3},
      {"a\x1b[2Jb\x1b[5;5Hc\x1b]0;title\ad", 10, "abcd", 4},
      {"ab\x1b[31", 10, "ab", 2},  // unfinished sequence
      {"a\x1bPq#0\x1b\\b\x1b"
       "7c",
       10, "abc", 3},
      // The 8-bit CSI and OSC (as UTF-8) are sequences too, never kept.
      {"a\xc2\x9b"
       "31mb\xc2\x9d"
       "0;t\x07"
       "c",
       10, "abc", 3},
      {"a\xff"
       "b",
       10,
       "a\xEF\xBF\xBD"
       "b",
       3},
  };
  for (const auto& c : cases) {
    ScreenLine got = clipLine(c.in, c.max);
    EXPECT_EQ(got.bytes, c.want) << testing::PrintToString(c.in) << " at " << c.max;
    EXPECT_EQ(got.cells, c.cells) << testing::PrintToString(c.in) << " at " << c.max;
  }
}

// Each character shows at the width it was measured with: emoji and CJK two
// cells, combining marks none (kept with the character they mark, even at
// the edge), and the characters whose width terminals disagree about (the
// variation selectors, the joiner) left out.
TEST(ClipLine, DrawsEveryCharacterAtItsMeasuredWidth) {
  struct Case {
    std::string in;
    int max;
    std::string want;
    int cells;
  } cases[] = {
      {"😀✅", 10, "😀✅", 4},
      {"😀✅", 3, "😀", 2},
      {"e\u0301x", 10, "e\u0301x", 2},
      {"abe\u0301", 3, "abe\u0301", 3},  // the accent belongs to the last cell
      {"abe\u0301工", 4, "abe\u0301", 3},
      {"❤\ufe0f!", 10, "❤!", 2},
      {"\u2615\ufe0e", 10, "\u2615", 2},  // ☕ is an emoji by default
      {"👨\u200d👩", 10, "👨👩", 4},
      {"工作\u200b", 10, "工作\u200b", 4},
      {"\u2500\u2502\u25b8\u2605", 10, "\u2500\u2502\u25b8\u2605", 4},
  };
  for (const auto& c : cases) {
    ScreenLine got = clipLine(c.in, c.max);
    EXPECT_EQ(got.bytes, c.want) << c.in << " at " << c.max;
    EXPECT_EQ(got.cells, c.cells) << c.in << " at " << c.max;
  }
}

TEST(Renderer, FirstFrameTakesTheScreen) {
  Renderer r;
  View v = screen("a\nb工");
  v.mouse = MouseMode::CellMotion;
  v.windowTitle = "KORVEL\a\x1b";
  std::string out = r.render(v, 10, 4);
  FakeTerm t(10, 4);
  t.apply(out);
  EXPECT_EQ(t.rows(), (Rows{"a", "b工", "", ""}));
  EXPECT_TRUE(t.altScreen);
  EXPECT_FALSE(t.autowrap);
  EXPECT_FALSE(t.cursorVisible);
  EXPECT_EQ(t.title, "KORVEL");
  EXPECT_NE(out.find("\x1b[?1002h\x1b[?1006h"), std::string::npos);  // cell motion, SGR
  EXPECT_NE(out.find("\x1b[?2004h"), std::string::npos);             // bracketed paste
}

TEST(Renderer, WritesOnlyTheLinesThatChanged) {
  Renderer r;
  FakeTerm t(20, 5);
  t.apply(r.render(screen("one\ntwo\nthree"), 20, 5));

  std::string out = r.render(screen("one\nTWO\nthree"), 20, 5);
  t.apply(out);
  EXPECT_EQ(t.rows(), (Rows{"one", "TWO", "three", "", ""}));
  EXPECT_NE(out.find("TWO"), std::string::npos);
  EXPECT_EQ(out.find("one"), std::string::npos);
  EXPECT_EQ(out.find("three"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);

  EXPECT_EQ(r.render(screen("one\nTWO\nthree"), 20, 5), "");

  // A longer line overwrites, a shorter one is erased to its end, a missing
  // one is cleared.
  out = r.render(screen("one!\nT"), 20, 5);
  t.apply(out);
  EXPECT_EQ(t.rows(), (Rows{"one!", "T", "", "", ""}));
  EXPECT_NE(out.find("one!"), std::string::npos);
}

TEST(Renderer, ClipsLargeFramesAndNeverScrolls) {
  const std::string frame =
      "0123456789ABC\n"
      "a工工工工工工\n"
      "\x1b[7mxxxxxxxxxxxxxxx\x1b[0m\n"
      "hidden\n"
      "hidden";
  for (bool lock : {false, true}) {
    Renderer r;
    FakeTerm t(10, 3);
    t.lockAutowrap = lock;  // even where autowrap stays on
    std::string out = r.render(screen(frame), 10, 3);
    t.apply(out);
    EXPECT_FALSE(t.scrolled);
    EXPECT_EQ(out.find('\n'), std::string::npos);
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_EQ(t.rows(), (Rows{"0123456789", "a工工工工", "xxxxxxxxxx"}));
  }
}

TEST(Renderer, RedrawsEverythingAfterInvalidateResizeOrReset) {
  Renderer r;
  r.render(screen("one\ntwo"), 10, 4);

  // The screen was changed behind the renderer's back.
  r.invalidate();
  FakeTerm t(10, 4);
  t.apply("garbage everywhere");
  t.apply(r.render(screen("one\ntwo"), 10, 4));
  EXPECT_EQ(t.rows(), (Rows{"one", "two", "", ""}));

  // A new size: a fresh screen gets the whole frame.
  FakeTerm resized(6, 3);
  resized.apply(r.render(screen("one\ntwo"), 6, 3));
  EXPECT_EQ(resized.rows(), (Rows{"one", "two", ""}));

  // After reset (another program had the terminal) the set-up is written again.
  r.reset();
  FakeTerm back(6, 3);
  back.apply(r.render(screen("one\ntwo"), 6, 3));
  EXPECT_EQ(back.rows(), (Rows{"one", "two", ""}));
  EXPECT_TRUE(back.altScreen);
  EXPECT_FALSE(back.cursorVisible);
}

TEST(Renderer, RestoreSequenceGivesTheShellItsScreenBack) {
  Renderer r;
  EXPECT_EQ(r.restoreSequence(), "");  // nothing was set up
  FakeTerm t(20, 4);
  t.apply("$ korvel\r\n");
  View v = screen("frame");
  v.mouse = MouseMode::CellMotion;
  t.apply(r.render(v, 20, 4));
  std::string restore = r.restoreSequence();
  t.apply(restore);
  EXPECT_FALSE(t.altScreen);
  EXPECT_TRUE(t.autowrap);
  EXPECT_TRUE(t.cursorVisible);
  EXPECT_EQ(t.rows(), (Rows{"$ korvel", "", "", ""}));
  for (const char* off : {"\x1b[?1002l", "\x1b[?1006l", "\x1b[?2004l"}) {
    EXPECT_NE(restore.find(off), std::string::npos) << off;
  }
  // Mouse reporting switched off while running is switched off at once.
  v.mouse = MouseMode::None;
  EXPECT_NE(r.render(v, 20, 4).find("\x1b[?1002l"), std::string::npos);
}

TEST(Renderer, MainScreenFramesGrowBelowTheStartRow) {
  Renderer r;
  FakeTerm t(20, 6);
  t.apply("$ demo\r\n");
  t.apply(r.render(screen("a\nb", false), 20, 6));
  EXPECT_EQ(t.rows(), (Rows{"$ demo", "a", "b", "", "", ""}));
  t.apply(r.render(screen("a\nB\nc", false), 20, 6));
  EXPECT_EQ(t.rows(), (Rows{"$ demo", "a", "B", "c", "", ""}));
  t.apply(r.render(screen("x", false), 20, 6));
  EXPECT_EQ(t.rows(), (Rows{"$ demo", "x", "", "", "", ""}));
  t.apply(r.restoreSequence());
  EXPECT_EQ(t.cursorRow(), 2);  // the shell goes on below the frame
  EXPECT_FALSE(t.scrolled);
}

}  // namespace
}  // namespace korvel::tui
