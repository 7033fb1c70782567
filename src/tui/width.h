#pragma once
// Display width of text in terminal cells, and the one scanner of terminal
// escape sequences: every measure, cut, pad and wrap of the program, the
// renderer's clipping and the cleaning of texts read from files go through
// these functions, so what is measured is what is drawn.
#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::tui {

// Cells the character `r` takes, by utf8proc's character width (Unicode's
// East Asian width and emoji presentation):
//   2  wide and full-width characters (CJK, Hangul syllables, full-width
//      forms) and characters shown as emoji by default (😀 ✅);
//   0  combining marks (the accent of e + U+0301), zero-width characters
//      (U+200B, the joiner U+200D), variation selectors (U+FE0E, U+FE0F)
//      and control characters (C0, DEL, C1), which the renderer drops;
//   1  everything else, ambiguous-width characters included, so box
//      drawing, arrows, "▸", "✓" and "★" are one cell as in a terminal
//      that is not set to draw them wide.
int runeWidth(char32_t r);

// A terminal escape sequence found in a text.
struct Escape {
  std::size_t length = 0;  // bytes; 0: no sequence starts here
  bool sgr = false;        // ESC [ ... m, a change of colours or attributes
};

// The escape sequence starting at `s[i]`, if one does:
//   CSI  ESC [ or U+009B, parameter bytes 0x30-0x3F, intermediate bytes
//        0x20-0x2F, one final byte 0x40-0x7E; any other byte ends a
//        malformed sequence before that byte;
//   OSC, DCS, SOS, PM, APC  ESC ] / P / X / ^ / _ or U+009D / U+0090 /
//        U+0098 / U+009E / U+009F, then a string ended by BEL, ESC \ or
//        U+009C (an ESC that does not begin ESC \ ends the string before it);
//   other  ESC, intermediate bytes 0x20-0x2F, one final byte 0x30-0x7E
//        (ESC 7, ESC ( B, ...);
//   a lone ESC  (followed by no byte of those forms): that byte alone.
// The 8-bit forms are the code points in UTF-8 (two bytes, C2 9B and so
// on), never a lone byte, which is an invalid UTF-8 byte. A sequence that is
// not finished runs to the end of `s`.
Escape scanEscape(std::string_view s, std::size_t i);

// `scanEscape(s, i).length`.
std::size_t escapeLength(std::string_view s, std::size_t i);

// `s` without its escape sequences; the text between them is kept as it is.
std::string stripEscapes(std::string_view s);

// `s` without its escape sequences (whole: "\x1b[1mbold" gives "bold") and
// without other control characters (C0, DEL, C1), so texts from files and
// the configuration can neither break a line of the frame nor send the
// terminal a command. The text between sequences is kept.
std::string printable(std::string_view s);

// The width of the character at `s[i]` (an invalid byte is U+FFFD, one
// cell), moving `i` past it.
int widthAt(std::string_view s, std::size_t& i);

// Sum of `runeWidth` over the code points of `s`; escape sequences count
// zero. Invalid bytes count as U+FFFD (one cell).
int stringWidth(std::string_view s);

}  // namespace korvel::tui
