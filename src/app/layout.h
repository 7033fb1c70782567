#pragma once
// Measuring, cutting, padding and wrapping text by display width, the
// visible window of a scrolling list, and the navigation entry at the foot
// of a column. A width below zero counts as zero everywhere. Escape
// sequences already in a text count zero cells and are never cut.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/width.h"

namespace korvel::app {

using tui::printable;
using tui::runeWidth;
using tui::stringWidth;

// The longest prefix of `s`, in whole characters, at most `maxW` cells wide.
// Escape sequences after the cut are kept (they draw nothing), so a styled
// piece that is cut still ends its styling.
std::string truncateByWidth(std::string_view s, int maxW);

// `s` followed by blanks up to `targetW` cells; never cut.
std::string padRightByWidth(std::string_view s, int targetW);

// `s` cut and padded to exactly `w` cells (for w >= 0).
std::string fitWidth(std::string_view s, int w);

// `s` broken into pieces of at most `maxW` cells at any character; joined,
// the pieces give `s` back. `maxW` <= 0 or an empty `s`: one piece, `s`.
std::vector<std::string> wrapByWidth(std::string_view s, int maxW);

// The number of pieces `wrapByWidth(s, maxW)` gives, without building them.
std::size_t wrappedLineCount(std::string_view s, int maxW);

// The lines, with lines of `w` blanks added up to `target`, joined by line
// feeds (none after the last).
std::string padLinesTo(const std::vector<std::string>& lines, int w, int target);

struct Window {
  std::int64_t start = 0;
  std::int64_t end = 0;  // exclusive
};

// The rows of a list of `total` rows to show in `height` rows so that the
// cursor stays in the middle, except near either end.
Window viewport(std::int64_t cursor, std::int64_t total, std::int64_t height);


// `piece` repeated `n` times (nothing for n <= 0).
std::string repeatText(std::string_view piece, int n);

// Appends a separator line and the entry `label` (highlighted when `isCur`:
// in the selection style when `focused`, else bold in `activeFg`).
void renderNavEntry(std::vector<std::string>& lines, int w, std::string_view label,
                    std::string_view activeFg, bool isCur, bool focused);

}  // namespace korvel::app
