#pragma once
// Display width of text in terminal cells: East Asian wide characters take
// two cells, everything else one, and terminal escape sequences none.
#include <cstddef>
#include <string_view>

namespace korvel::tui {

// 2 for the wide ranges (Hangul Jamo, CJK, Hangul syllables, full-width
// forms, ...), 1 for every other code point.
int runeWidth(char32_t r);

// Length in bytes of the escape sequence starting at `s[i]`, or 0 when no
// escape sequence starts there. CSI (ESC '[' ... final byte) and OSC
// (ESC ']' ... BEL or ESC '\') are recognised; an unterminated one runs to
// the end of the text.
std::size_t escapeLength(std::string_view s, std::size_t i);

// Sum of `runeWidth` over the code points of `s`; escape sequences count
// zero. Invalid bytes count as U+FFFD (one cell).
int stringWidth(std::string_view s);

}  // namespace korvel::tui
