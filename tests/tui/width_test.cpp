#include "tui/width.h"

#include <gtest/gtest.h>

namespace korvel::tui {
namespace {

TEST(RuneWidth, OneFunctionForEveryCharacter) {
  struct Case {
    char32_t r;
    int want;
  } cases[] = {
      // ASCII and Latin
      {U'a', 1},
      {U' ', 1},
      {U'é', 1},
      // CJK, Hangul, full-width forms
      {U'工', 2},
      {U'历', 2},
      {0x3000, 2},  // ideographic space
      {0xAC00, 2},  // Hangul syllable
      {0xFF01, 2},  // full-width "!"
      {0xFF61, 1},  // half-width katakana full stop
      {0x20000, 2},
      // emoji shown as emoji by default
      {0x1F600, 2},  // 😀
      {0x2705, 2},   // ✅
      {0x1F9D1, 2},  // 🧑
      // characters that are text by default stay narrow
      {0x2764, 1},  // ❤ (wide only with U+FE0F, which korvel does not draw)
      {0x26A0, 1},  // ⚠
      // zero width: combining marks, joiners, variation selectors
      {0x0301, 0},  // combining acute accent
      {0x20DD, 0},  // combining enclosing circle
      {0x200B, 0},  // zero width space
      {0x200D, 0},  // zero width joiner
      {0xFE0F, 0},
      {0xFE0E, 0},
      // control characters draw nothing
      {0x07, 0},
      {0x1B, 0},
      {0x7F, 0},
      {0x9B, 0},
      // ambiguous width counts one: the frame's own characters
      {U'─', 1},
      {U'│', 1},
      {U'╭', 1},
      {U'▸', 1},
      {U'▶', 1},
      {U'✓', 1},
      {U'→', 1},
      {U'★', 1},
      {U'·', 1},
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
      {"😀 ✅", 5},
      {"e\u0301", 1},          // e and a combining accent: one cell
      {"cafe\u0301 工", 7},    //
      {"👨\u200d👩\u200d👧", 6},  // a joined family: three emoji side by side
      {"❤\ufe0f", 1},          // the selector adds nothing
      {"a\tb\r\n", 2},         // control characters: none
      {"\x1b[1;38;2;1;2;3mab\x1b[0m", 2},
      {"\x1b[m工\x1b[0m", 2},
      {"\x1b]0;title\x07x", 1},     // OSC ended by BEL
      {"\x1b]0;title\x1b\\xy", 2},  // OSC ended by ST
      {"\xc2\x9b"
       "1mab",
       2},                    // C1 CSI
      {"x\x1b[38;2;1;2", 1},  // unterminated CSI draws nothing
      {"\xff\xfe", 2},        // invalid bytes: one replacement each
      {"\xe5\xb7", 2},        // a cut sequence: each byte one cell
      {"▸ ✓ 07", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(stringWidth(c.s), c.want) << c.s;
}

TEST(EscapeScanner, RemovesWholeSequencesAndKeepsTheTextBetween) {
  struct Case {
    const char* what;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"CSI with parameters", "\x1b[1mDefault\x1b[22m (Sonnet)", "Default (Sonnet)"},
      {"CSI with private marker", "a\x1b[?2026hb\x1b[?2026lc", "abc"},
      {"CSI with intermediate", "a\x1b[2 qb", "ab"},
      {"OSC ended by BEL", "a\x1b]0;title\x07z", "az"},
      {"OSC ended by ST", "a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\z", "alinkz"},
      {"OSC ended by C1 ST", "a\x1b]2;t\xc2\x9cz", "az"},
      {"DCS", "a\x1bPq#0;2;0;0;0\x1b\\z", "az"},
      {"SOS, PM, APC", "a\x1bXs\x1b\\b\x1b^p\x1b\\c\x1b_a\x1b\\d", "abcd"},
      {"two-byte ESC forms",
       "a\x1b"
       "7b\x1b"
       "8c\x1b=d\x1b(Be",
       "abcde"},
      {"C1 CSI",
       "工\xc2\x9b"
       "31m作",
       "工作"},
      {"C1 OSC",
       "a\xc2\x9d"
       "0;t\x07z",
       "az"},
      {"C1 DCS ended by C1 ST", "a\xc2\x90q\xc2\x9cz", "az"},
      {"unterminated CSI at the end", "text\x1b[38;2;1", "text"},
      {"unterminated OSC at the end", "text\x1b]0;never ends", "text"},
      {"lone ESC at the end", "text\x1b", "text"},
      {"ESC before a character of no sequence", "a\x1b\xe5\xb7\xa5", "a工"},
      {"malformed CSI ends before the stray byte", "a\x1b[1\xe5\xb7\xa5", "a工"},
      {"string cut by the next ESC", "a\x1b]0;t\x1b[1mb", "ab"},
      {"no sequence", "plain 工 · text", "plain 工 · text"},
      {"other control characters stay", "a\tb\x07c", "a\tb\x07c"},
      {"a middle dot is no C1", "\xc2\xb7", "\xc2\xb7"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripEscapes(c.in), c.want) << c.what;
}

TEST(EscapeScanner, LengthAndSgr) {
  struct Case {
    std::string_view s;
    std::size_t at;
    std::size_t length;
    bool sgr;
  } cases[] = {
      {"\x1b[0m", 0, 4, true},
      {"a\x1b[1;2Hb", 1, 6, false},
      {"\x1b]2;x\x07", 0, 6, false},
      {"\xc2\x9b"
       "1m",
       0, 4, false},  // the 8-bit form is never kept as styling
      {"\x1bx", 0, 2, false},
      {"\x1b", 0, 1, false},
      {"abc", 0, 0, false},
      {"\xc2\xb7", 0, 0, false},
  };
  for (const auto& c : cases) {
    Escape e = scanEscape(c.s, c.at);
    EXPECT_EQ(e.length, c.length) << c.s;
    EXPECT_EQ(e.sgr, c.sgr) << c.s;
  }
}

}  // namespace
}  // namespace korvel::tui
