/*
 * Compares the styling functions' output byte for byte, so a misplaced escape sequence or blank
 * fails as surely as wrong text. Widths are counted in terminal cells: a CJK character takes two
 * and an escape sequence none. Render is tested from plain colour up to padding, borders and
 * wrapping, then Width, JoinHorizontal and wrapStyled on their own. The tests share only a
 * constant and need no order.
 */
#include "tui/style.h"

#include <gtest/gtest.h>

#include "support/ansi.h"

namespace korvel::tui {
namespace {

using testing::splitLines;
using testing::stripAnsi;

// The opening sequence for this colour in 24-bit form: 7a, a2 and f7 in hex are 122, 162 and 247.
constexpr std::string_view kBlue = "\x1b[38;2;122;162;247m";  // #7aa2f7

TEST(Style, RendersSgrAroundText) {
  EXPECT_EQ(Style().Foreground("#7aa2f7").Render("abc"), std::string(kBlue) + "abc\x1b[0m");
  EXPECT_EQ(Style().Bold().Italic().Foreground("#010203").Background("#0a0b0c").Render("x"),
            "\x1b[1;3;38;2;1;2;3;48;2;10;11;12mx\x1b[0m");
  EXPECT_EQ(Style().Render("plain"), "plain");
  // Empty text gives no sequences at all, even when the style has attributes.
  EXPECT_EQ(Style().Bold().Render(""), "");
}

TEST(Style, SettersMakeNewStyles) {
  Style base = Style().Foreground("#7aa2f7");
  Style bold = base.Bold();
  EXPECT_FALSE(base.GetBold());
  EXPECT_TRUE(bold.GetBold());
  EXPECT_EQ(bold.GetForeground(), "#7aa2f7");
  EXPECT_TRUE(base.HasForeground());
  EXPECT_FALSE(Style().HasForeground());
  EXPECT_FALSE(Style().Foreground("blue").HasForeground());  // not a hex colour
}

TEST(Style, MultiLineTextIsFilledToWidestLine) {
  std::string out = Style().Foreground("#7aa2f7").Render("ab\n工作x");
  auto lines = splitLines(out);
  ASSERT_EQ(lines.size(), 2u);
  // "工作x" takes 2 + 2 + 1 = 5 cells and "ab" takes 2, so three blanks are added. They follow the
  // reset and stay unstyled.
  EXPECT_EQ(lines[0], std::string(kBlue) + "ab\x1b[0m   ");
  EXPECT_EQ(lines[1], std::string(kBlue) + "工作x\x1b[0m");
}

TEST(Style, InlineJoinsLinesAndIgnoresLayout) {
  Style s = Style().Inline().Padding(1, 2).Width(20).RoundedBorder();
  EXPECT_EQ(s.Render("ab\ncd\r\nef"), "abcdef");
  EXPECT_EQ(Style().Foreground("#7aa2f7").Inline().Render("a\nb"),
            std::string(kBlue) + "ab\x1b[0m");
}

TEST(Style, PaddingAddsUnstyledBlanks) {
  EXPECT_EQ(Style().Foreground("#7aa2f7").Padding(0, 1).Render("x"),
            std::string(" ") + std::string(kBlue) + "x\x1b[0m ");
  // The order is top, right, bottom, left: two cells of text plus two on the right make rows of
  // four.
  EXPECT_EQ(stripAnsi(Style().Padding(1, 2, 1, 0).Render("ab")), "    \nab  \n    ");
}

TEST(Style, RoundedBorderWithWidthIncludingBorder) {
  std::string out = Style().RoundedBorder().Width(6).Render("ab\n工");
  // The border's two columns count towards the width, leaving 6 - 2 = 4 cells for content.
  EXPECT_EQ(out, "╭────╮\n│ab  │\n│工  │\n╰────╯");
  EXPECT_EQ(Width(out), 6);
  // Without a width the block is as wide as its widest line.
  EXPECT_EQ(Style().RoundedBorder().Render("abc\n"), "╭───╮\n│abc│\n│   │\n╰───╯");
}

TEST(Style, BorderColourWrapsEveryBorderPiece) {
  std::string out = Style().RoundedBorder().BorderForeground("#7aa2f7").Render("a");
  auto lines = splitLines(out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(kBlue) + "╭─╮\x1b[0m");
  // Both side pieces open and close their own colour, so the content between them is not tinted.
  EXPECT_EQ(lines[1], std::string(kBlue) + "│\x1b[0ma" + std::string(kBlue) + "│\x1b[0m");
  EXPECT_EQ(lines[2], std::string(kBlue) + "╰─╯\x1b[0m");
}

TEST(Style, StyledLinesInsideBorderKeepSequencesAndCountZero) {
  std::string row = "\x1b[1mab\x1b[0m";
  std::string out = Style().RoundedBorder().Width(6).Render(row + "\nxyzw");
  auto lines = splitLines(out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "│" + row + "  │");
  EXPECT_EQ(lines[2], "│xyzw│");
  EXPECT_EQ(Width(out), 6);
}

TEST(Style, WiderLinesAreWrappedToContentWidth) {
  std::string out = Style().RoundedBorder().Width(5).Render("abcdefg");
  // Seven letters in 5 - 2 = 3 cells break as 3 + 3 + 1.
  EXPECT_EQ(out, "╭───╮\n│abc│\n│def│\n│g  │\n╰───╯");
  // A wide character that would straddle the edge moves to the next line.
  EXPECT_EQ(stripAnsi(Style().Width(3).Render("ab工作")), "ab \n工 \n作 ");
}

TEST(Style, WrappedStyledTextIsClosedAndReopenedAtBreaks) {
  std::string out = Style().Width(3).Render("\x1b[1mabcdef\x1b[0m");
  auto lines = splitLines(out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "\x1b[1mabc\x1b[0m");
  EXPECT_EQ(lines[1], "\x1b[1mdef\x1b[0m");
}

TEST(Style, InnerResetReopensOuterStyle) {
  std::string inner = "\x1b[1mb\x1b[0m";
  // The inner reset clears the outer colour too, so it is opened again before "c".
  EXPECT_EQ(Style().Foreground("#7aa2f7").Render("a" + inner + "c"),
            std::string(kBlue) + "a" + inner + std::string(kBlue) + "c\x1b[0m");
}

TEST(Width, WidestLineInCells) {
  EXPECT_EQ(Width(""), 0);
  EXPECT_EQ(Width("ab\n工作空间\nc"), 8);
  EXPECT_EQ(Width("\x1b[1m工\x1b[0m\nx"), 2);
}

TEST(JoinHorizontal, TopAlignedAndFilled) {
  // The second block has run out of lines in row two, so its three columns are filled with blanks.
  EXPECT_EQ(JoinHorizontal({"a\nbb", "ccc"}), "a ccc\nbb   ");
  EXPECT_EQ(JoinHorizontal({"x", " ", "工\nyz"}), "x 工\n  yz");
  std::string styled = "\x1b[1mab\x1b[0m";
  EXPECT_EQ(JoinHorizontal({styled + "\nc", "d"}), styled + "d\nc  ");
  EXPECT_EQ(JoinHorizontal(std::vector<std::string>{}), "");
}

TEST(WrapStyled, BreaksAtAnyCharacter) {
  std::vector<std::string> want = {"ab", "cd", "e"};
  EXPECT_EQ(wrapStyled("abcde", 2), want);
  std::vector<std::string> wide = {"工", "作"};
  // Both characters together need four cells. The pieces are not filled to the width, unlike the
  // lines from Render.
  EXPECT_EQ(wrapStyled("工作", 3), wide);
}

}  // namespace
}  // namespace korvel::tui
