/*
 * Measures text in terminal cells to cut, pad or wrap it, and works out which rows of a list to
 * show. The width loops ask escapeLength first; where it finds no sequence, widthAt measures one
 * character and moves the index past it, so the start is saved beforehand. wrapByWidth and
 * wrappedLineCount break by the same test and have to change together, or counts and pieces
 * disagree.
 */
#include "app/layout.h"

#include <algorithm>

#include "platform/utf8.h"
#include "style/palette.h"

namespace korvel::app {

using tui::escapeLength;
using tui::widthAt;

std::string truncateByWidth(std::string_view s, int maxW) {
  int w = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = escapeLength(s, i)) {
      i += n;
      continue;
    }
    std::size_t begin = i;
    int cw = widthAt(s, i);
    // A character that would straddle the limit is dropped whole: at maxW 4, a one-cell and two
    // two-cell characters stop at 3 cells. fitWidth pads afterwards to fill that gap.
    if (w + cw > maxW) {
      std::string out(s.substr(0, begin));
      // Keep the sequences of the rest so styling still ends where it did.
      for (std::size_t j = begin; j < s.size();) {
        if (std::size_t n = escapeLength(s, j)) {
          out.append(s.substr(j, n));
          j += n;
        } else {
          ++j;
        }
      }
      return out;
    }
    w += cw;
  }
  return std::string(s);
}

std::string padRightByWidth(std::string_view s, int targetW) {
  std::string out(s);
  int w = stringWidth(s);
  if (w < targetW) out.append(static_cast<std::size_t>(targetW - w), ' ');
  return out;
}

std::string fitWidth(std::string_view s, int w) {
  return padRightByWidth(truncateByWidth(s, w), w);
}

std::vector<std::string> wrapByWidth(std::string_view s, int maxW) {
  if (maxW <= 0 || s.empty()) return {std::string(s)};
  std::vector<std::string> pieces(1);
  int w = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = escapeLength(s, i)) {
      // Added without a break even when the piece is full, so a closing sequence stays with the
      // text it styles.
      pieces.back().append(s.substr(i, n));
      i += n;
      continue;
    }
    std::size_t begin = i;
    int cw = widthAt(s, i);
    // At w 0 there is no break, so a two-cell character at maxW 1 gets a piece of its own, wider
    // than asked, with no empty piece before it.
    if (w > 0 && w + cw > maxW) {
      pieces.emplace_back();
      w = 0;
    }
    pieces.back().append(s.substr(begin, i - begin));
    w += cw;
  }
  return pieces;
}

std::size_t wrappedLineCount(std::string_view s, int maxW) {
  if (maxW <= 0 || s.empty()) return 1;
  std::size_t count = 1;
  int w = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = escapeLength(s, i)) {
      i += n;
      continue;
    }
    int cw = widthAt(s, i);
    if (w > 0 && w + cw > maxW) {
      ++count;
      w = 0;
    }
    w += cw;
  }
  return count;
}

std::string padLinesTo(const std::vector<std::string>& lines, int w, int target) {
  std::string out;
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size() + 1;
  std::size_t missing =
      target > 0 && static_cast<std::size_t>(target) > lines.size() ? target - lines.size() : 0;
  const std::size_t blankW = static_cast<std::size_t>(std::max(0, w));
  out.reserve(bytes + missing * (blankW + 1));
  bool first = true;
  auto add = [&](std::string_view line) {
    // A flag rather than out.empty(), because an empty first line still needs its line feed.
    if (!first) out += '\n';
    first = false;
    out.append(line);
  };
  for (const auto& l : lines) add(l);
  const std::string blank(blankW, ' ');
  for (std::size_t k = 0; k < missing; ++k) add(blank);
  return out;
}

Window viewport(std::int64_t cursor, std::int64_t total, std::int64_t height) {
  if (total <= height) return {0, total};
  std::int64_t half = height / 2;
  std::int64_t start = std::max<std::int64_t>(0, cursor - half);
  std::int64_t end = start + height;
  // Cursor 98 of 100 rows at height 10 first gives 93 to 103; pulled back to 90 to 100, the window
  // stays full.
  if (end > total) {
    end = total;
    start = std::max<std::int64_t>(0, total - height);
  }
  return {start, end};
}

std::string repeatText(std::string_view piece, int n) {
  std::string out;
  // Returns before the reserve, where a negative n cast to std::size_t would ask for a huge size.
  if (n <= 0) return out;
  out.reserve(piece.size() * static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) out.append(piece);
  return out;
}

void renderNavEntry(std::vector<std::string>& lines, int w, std::string_view label,
                    std::string_view activeFg, bool isCur, bool focused) {
  using namespace korvel::style;
  lines.push_back(Style().Foreground(BgPanel).Render(fitWidth(" ─────────", w)));
  if (isCur) {
    // Fitted before styling, so the style covers the padding up to w as well.
    std::string text = fitWidth(std::string(" → ").append(label), w);
    lines.push_back(focused ? SelStyle.Render(text)
                            : Style().Bold().Foreground(activeFg).Render(text));
  } else {
    lines.push_back(Style().Foreground(Dim).Render(fitWidth(std::string("   ").append(label), w)));
  }
}

}  // namespace korvel::app
