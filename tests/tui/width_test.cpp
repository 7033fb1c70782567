#include "tui/width.h"

#include <gtest/gtest.h>

namespace korvel::tui {
namespace {

TEST(RuneWidth, RangeBoundaries) {
  struct Case {
    char32_t r;
    int want;
  } cases[] = {
      {U'a', 1},     {0x10FF, 1},   {0x1100, 2},   {0x115F, 2},   {0x1160, 1},
      {0x2328, 1},   {0x2329, 2},   {0x232A, 2},   {0x232B, 1},   {0x2E7F, 1},
      {0x2E80, 2},   {0x303E, 2},   {0x303F, 1},   {0x3040, 2},   {0xA4CF, 2},
      {0xA4D0, 1},   {0xABFF, 1},   {0xAC00, 2},   {0xD7A3, 2},   {0xD7A4, 1},
      {0xF8FF, 1},   {0xF900, 2},   {0xFAFF, 2},   {0xFB00, 1},   {0xFE0F, 1},
      {0xFE10, 2},   {0xFE19, 2},   {0xFE1A, 1},   {0xFE2F, 1},   {0xFE30, 2},
      {0xFE6F, 2},   {0xFE70, 1},   {0xFF00, 1},   {0xFF01, 2},   {0xFF60, 2},
      {0xFF61, 1},   {0xFFDF, 1},   {0xFFE0, 2},   {0xFFE6, 2},   {0xFFE7, 1},
      {0x1FFFF, 1},  {0x20000, 2},  {0x2FFFD, 2},  {0x2FFFE, 1},  {0x30000, 2},
      {0x3FFFD, 2},  {0x3FFFE, 1},  {U'工', 2},    {U'▸', 1},     {U'✓', 1},
      {U'→', 1},     {U'←', 1},     {U'★', 1},     {U'─', 1},     {U'│', 1},
      {0x1F600, 1},  {0x0301, 1},   {0x07, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runeWidth(c.r), c.want) << std::hex << static_cast<unsigned>(c.r);
  }
}

TEST(StringWidth, CountsCellsAndSkipsEscapes) {
  struct Case {
    std::string_view s;
    int want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"工作空间", 8},
      {"a工b", 4},
      {"\x1b[1;38;2;1;2;3mab\x1b[0m", 2},
      {"\x1b[m工\x1b[0m", 2},
      {"\x1b]0;title\x07x", 1},      // OSC ended by BEL
      {"\x1b]0;title\x1b\\xy", 2},   // OSC ended by ST
      {"x\x1b[38;2;1;2", 1},         // unterminated CSI draws nothing
      {"\xff\xfe", 2},               // invalid bytes: one replacement each
      {"\xe5\xb7", 2},               // a cut sequence: each byte one cell
      {"▸ ✓ 07", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(stringWidth(c.s), c.want) << c.s;
}

TEST(EscapeLength, RecognisesCsiAndOscOnly) {
  EXPECT_EQ(escapeLength("\x1b[0m", 0), 4u);
  EXPECT_EQ(escapeLength("a\x1b[1;2Hb", 1), 6u);
  EXPECT_EQ(escapeLength("\x1b]2;x\x07", 0), 6u);
  EXPECT_EQ(escapeLength("\x1bx", 0), 0u);
  EXPECT_EQ(escapeLength("\x1b", 0), 0u);
  EXPECT_EQ(escapeLength("abc", 0), 0u);
}

}  // namespace
}  // namespace korvel::tui
