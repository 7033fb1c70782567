/*
 * Checks the text layout helpers with tables of inputs and exact results, from cutting, padding
 * and wrapping single strings up to scrolling ranges and navigation entries. Widths are counted in
 * terminal cells, not bytes: CJK characters and emoji take two, combining accents and escape
 * sequences none. Fitting combines cutting and padding, and navigation entries have to come out at
 * exact widths in the same way. Styled output is compared either with its sequences stripped, for
 * the text, or against a freshly rendered style, for the look.
 */
#include "app/layout.h"

#include <gtest/gtest.h>

#include "style/palette.h"
#include "support/ansi.h"

namespace korvel::app {
namespace {

using korvel::testing::stripAnsi;

// A wide character that would cross the limit is left out whole, so the result can be narrower
// than asked: 工作空间 at 5 gives 4 cells. Cutting stops there, so the x in 😀✅x at 3 is not pulled
// forward to fill the free cell.
TEST(Layout, TruncateByWidth) {
  struct Case {
    std::string s;
    int maxW;
    std::string want;
  } cases[] = {
      {"工作空间", 5, "工作"},
      {"工作空间", 4, "工作"},
      {"工作空间", 0, ""},
      {"工作空间", -3, ""},
      {"工作空间", 8, "工作空间"},
      {"abc", 10, "abc"},
      {"a工b", 2, "a"},
      {"", 3, ""},
      {"\xff"
       "ab",
       2,
       "\xff"
       "a"},  // an invalid byte is one cell and kept as it is
      // Sequences count zero; those after the cut are kept so styling ends.
      {"\x1b[1mabcd\x1b[0m", 2, "\x1b[1mab\x1b[0m"},
      {"ab\x1b[1mcd\x1b[0m", 2, "ab\x1b[1m\x1b[0m"},
      // Emoji are two cells, a combining accent none: it stays with its letter.
      {"😀✅x", 3, "😀"},
      {"😀✅x", 4, "😀✅"},
      {"e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301"},
      {"工\u0301作", 2, "工\u0301"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(truncateByWidth(c.s, c.maxW), c.want) << c.s << " " << c.maxW;
}

TEST(Layout, PadRightAndFitWidth) {
  EXPECT_EQ(padRightByWidth("ab", 4), "ab  ");
  EXPECT_EQ(padRightByWidth("abcdef", 4), "abcdef");  // never cut
  EXPECT_EQ(padRightByWidth("ab", -1), "ab");
  // The sequences count as nothing, so the text is 2 cells wide and gets one blank, placed after
  // the reset and therefore unstyled.
  EXPECT_EQ(padRightByWidth("\x1b[1mab\x1b[0m", 3), "\x1b[1mab\x1b[0m ");

  struct Case {
    std::string s;
    int w;
    std::string want;
  } cases[] = {
      {"工作空间", 5, "工作 "}, {"ab", 4, "ab  "},
      {"abcd", 4, "abcd"},      {"工作", 4, "工作"},
      {"abcdef", 0, ""},        {"abcdef", -2, ""},
      {"", 3, "   "},           {"😀ab", 3, "😀a"},
      {"✅工", 3, "✅ "},         {"cafe\u0301", 6, "cafe\u0301  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitWidth(c.s, c.w), c.want) << c.s << " " << c.w;
    // A negative width gives an empty string, whose width is 0 and not c.w, so those rows are left
    // out.
    if (c.w >= 0) {
      EXPECT_EQ(stringWidth(fitWidth(c.s, c.w)), c.w);
    }
  }
}

// Lines break at cells, not at words. A limit of zero or less turns wrapping off, and empty text
// still gives one empty line, so the count is never 0 in these rows.
TEST(Layout, WrapByWidth) {
  using V = std::vector<std::string>;
  struct Case {
    std::string s;
    int maxW;
    V want;
  } cases[] = {
      {"abcdef", 4, V{"abcd", "ef"}},
      {"工作空间", 3, V{"工", "作", "空", "间"}},
      {"", 4, V{""}},
      {"abc", 0, V{"abc"}},
      {"abc", -1, V{"abc"}},
      {"a工作", 4, V{"a工", "作"}},
      {"ab cd", 3, V{"ab ", "cd"}},  // blanks are neither dropped nor added
      {"abcd", 4, V{"abcd"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrapByWidth(c.s, c.maxW), c.want) << c.s;
    // The count is a separate function and must agree with the real wrapping, or space reserved
    // from it would not match the lines drawn.
    EXPECT_EQ(wrappedLineCount(c.s, c.maxW), c.want.size()) << c.s;
    std::string joined;
    for (const auto& p : c.want) joined += p;
    EXPECT_EQ(joined, c.s);
  }
}

// The arguments after the lines are the width of each added line and the wanted number of lines.
// Lines already there are neither padded nor cut, and surplus ones are kept.
TEST(Layout, PadLinesTo) {
  EXPECT_EQ(padLinesTo({"a", "b"}, 3, 4), "a\nb\n   \n   ");
  EXPECT_EQ(padLinesTo({"1", "2", "3", "4", "5"}, 3, 4), "1\n2\n3\n4\n5");
  EXPECT_EQ(padLinesTo({}, 2, 2), "  \n  ");
  EXPECT_EQ(padLinesTo({"a"}, -5, 3), "a\n\n");  // a negative width adds empty lines
  EXPECT_EQ(padLinesTo({}, 2, 0), "");
}

// The range is half open and puts the cursor half a height below its start, held within the list:
// cursor 5 of 10 at height 4 starts at 3, while cursor 9 would start at 7 and is pulled back to 6.
// A list shorter than the height is shown whole, even with the cursor past its end.
TEST(Layout, Viewport) {
  struct Case {
    std::int64_t cursor, total, height, start, end;
  } cases[] = {
      {0, 10, 4, 0, 4}, {5, 10, 4, 3, 7},  {9, 10, 4, 6, 10}, {1, 10, 4, 0, 4}, {2, 10, 4, 0, 4},
      {3, 10, 4, 1, 5}, {8, 10, 4, 6, 10}, {0, 3, 4, 0, 3},   {2, 3, 4, 0, 3},  {7, 3, 4, 0, 3},
      {4, 4, 4, 0, 4},  {5, 11, 5, 3, 8},  {0, 0, 4, 0, 0},
  };
  for (const auto& c : cases) {
    Window w = viewport(c.cursor, c.total, c.height);
    EXPECT_EQ(w.start, c.start) << c.cursor << "/" << c.total << "/" << c.height;
    EXPECT_EQ(w.end, c.end) << c.cursor << "/" << c.total << "/" << c.height;
  }
}

// The arrow takes the place of one leading blank, so the label stays in the same column when
// selected. At width 8, three leading cells and 工作 make 7; the next character would need 9, so a
// blank fills the row.
TEST(Layout, RenderNavEntryText) {
  struct Case {
    int w;
    bool isCur;
    std::string sep, entry;
  } cases[] = {
      {8, false, " ───────", "   工作 "},
      {14, false, " ─────────    ", "   工作空间   "},
      {14, true, " ─────────    ", " → 工作空间   "},
      {0, true, "", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines{"keep"};
    renderNavEntry(lines, c.w, "工作空间", "#7aa2f7", c.isCur, true);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "keep");
    EXPECT_EQ(stripAnsi(lines[1]), c.sep) << c.w;
    EXPECT_EQ(stripAnsi(lines[2]), c.entry) << c.w;
  }
}

// Each call appends a separator and then an entry, so the entries are at 1, 3 and 5. The last flag
// only changes the look of the current entry: SelStyle when true, bold in the given colour when
// false.
TEST(Layout, RenderNavEntryStyles) {
  using namespace korvel::style;
  std::vector<std::string> lines;
  renderNavEntry(lines, 14, "历史对话", "#7dcfff", true, true);
  renderNavEntry(lines, 14, "历史对话", "#7dcfff", true, false);
  renderNavEntry(lines, 14, "历史对话", "#7dcfff", false, true);
  const std::string sel = " → 历史对话   ";
  EXPECT_EQ(lines[0], Style().Foreground(BgPanel).Render(" ─────────    "));
  EXPECT_EQ(lines[1], SelStyle.Render(sel));
  EXPECT_EQ(lines[3], Style().Bold().Foreground("#7dcfff").Render(sel));
  EXPECT_EQ(lines[5], Style().Foreground(Dim).Render("   历史对话   "));
}

// Newlines and tabs are dropped, not turned into blanks, and an unfinished sequence at the end
// vanishes too. Some literals are split because a hex escape would otherwise take in a following a
// or 1.
TEST(Layout, PrintableDropsSequencesAndControls) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"a\x1b[2Jb\r\n\tc\x7f", "abc"},  // the whole sequence, not only its ESC
      {"Set model to \x1b[1mDefault (Sonnet 4.5)\x1b[22m", "Set model to Default (Sonnet 4.5)"},
      {"\x1b]0;title\x07"
       "a\x1bPdata\x1b\\b",
       "ab"},
      {"工\xc2\x9b"
       "1m作",
       "工作"},                  // CSI as the C1 control U+009B
      {"工\xc2\x85作", "工作"},  // another C1 control (NEL)
      {"end\x1b[", "end"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.want) << c.in;
  EXPECT_EQ(printable("\xff"
                      "ok"),
            "\xff"
            "ok");  // invalid bytes pass through
  EXPECT_EQ(repeatText("─", 3), "───");
  // A negative count gives empty text, just as negative widths do in the cutting helpers.
  EXPECT_EQ(repeatText("─", -1), "");
}

}  // namespace
}  // namespace korvel::app
