#include "tui/renderer.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/utf8.h"
#include "tui/width.h"

namespace korvel::tui {
namespace {

constexpr std::string_view kSetUp =
    "\x1b[22;0t"    // keep the window title, to be put back at the end
    "\x1b[?25l"     // hide the cursor
    "\x1b[?7l"      // no autowrap: nothing written can scroll the screen
    "\x1b[?2004h";  // bracketed paste
constexpr std::string_view kModesOff =
    "\x1b[?1002l\x1b[?1003l\x1b[?1006l"  // mouse reporting
    "\x1b[?2004l\x1b[?7h\x1b[0m\x1b[?25h";
constexpr std::string_view kTitleBack = "\x1b[23;0t";

// Length of the escape sequence at s[i] (an ESC), and whether it is SGR.
// An unfinished sequence runs to the end of the line.
std::size_t escapeLength(std::string_view s, std::size_t i, bool& sgr) {
  sgr = false;
  std::size_t j = i + 1;
  if (j >= s.size()) return 1;
  unsigned char c = static_cast<unsigned char>(s[j]);
  if (c == '[') {  // CSI: parameters, intermediates, one final byte
    for (++j; j < s.size(); ++j) {
      unsigned char b = static_cast<unsigned char>(s[j]);
      if (b >= 0x40 && b <= 0x7E) {
        sgr = b == 'm';
        return j + 1 - i;
      }
      if (b < 0x20 || b > 0x3F) return j - i;  // malformed: drop what we have
    }
    return s.size() - i;
  }
  if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {  // strings: to BEL or ST
    for (++j; j < s.size(); ++j) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
    }
    return s.size() - i;
  }
  while (c >= 0x20 && c <= 0x2F) {  // intermediates, then one final byte
    if (++j >= s.size()) return s.size() - i;
    c = static_cast<unsigned char>(s[j]);
  }
  return j + 1 - i;
}

std::string cleanTitle(std::string_view title) {
  std::string out;
  for (std::size_t i = 0; i < title.size();) {
    char32_t cp = utf8::decode(title, i);
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) continue;
    utf8::append(out, cp);
  }
  return out;
}

std::string mouseOn(MouseMode m) {
  switch (m) {
    case MouseMode::CellMotion:
      return "\x1b[?1002h\x1b[?1006h";
    case MouseMode::AllMotion:
      return "\x1b[?1003h\x1b[?1006h";
    case MouseMode::None:
      break;
  }
  return "";
}

// Cursor motion to column 0 of `to` from row `from`. On the main screen,
// rows below the ones in use are made with line feeds (`rows` grows).
std::string motion(bool alt, int from, int to, int& rows) {
  if (alt) return to == 0 ? "\x1b[H" : fmt::format("\x1b[{};1H", to + 1);
  std::string s = "\r";
  if (to < from) return s + fmt::format("\x1b[{}A", from - to);
  int inUse = std::min(to, rows - 1);
  if (inUse > from) s += fmt::format("\x1b[{}B", inUse - from);
  for (int r = inUse; r < to; ++r) s += '\n';
  rows = std::max(rows, to + 1);
  return s;
}

}  // namespace

ScreenLine clipLine(std::string_view line, int maxCells) {
  ScreenLine out;
  bool styled = false;
  for (std::size_t i = 0; i < line.size() && out.cells < maxCells;) {
    if (line[i] == '\x1b') {
      bool sgr = false;
      std::size_t n = escapeLength(line, i, sgr);
      if (sgr) {
        out.bytes.append(line, i, n);
        styled = true;
      }
      i += n;
      continue;
    }
    std::size_t start = i;
    char32_t cp = utf8::decode(line, i);
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) continue;
    int w = runeWidth(cp);
    if (out.cells + w > maxCells) break;
    if (cp == utf8::kReplacement && i - start == 1) {
      utf8::append(out.bytes, cp);  // an invalid byte shows as U+FFFD
    } else {
      out.bytes.append(line, start, i - start);
    }
    out.cells += w;
  }
  if (styled) out.bytes += "\x1b[0m";
  return out;
}

std::string Renderer::render(const View& view, int width, int height) {
  std::string out;
  if (!started_) {
    out += kSetUp;
    started_ = true;
    full_ = true;
  }
  if (view.altScreen != alt_) {
    if (view.altScreen) {
      out += "\x1b[?1049h";
    } else {
      out += "\x1b[?1049l";
      rows_ = 1;
      row_ = 0;
    }
    alt_ = view.altScreen;
    full_ = true;
  }
  if (width != width_ || height != height_) full_ = true;
  width_ = width;
  height_ = height;
  if (view.mouse != mouse_) {
    out += "\x1b[?1002l\x1b[?1003l\x1b[?1006l";
    out += mouseOn(view.mouse);
    mouse_ = view.mouse;
  }
  std::string title = cleanTitle(view.windowTitle);
  if (title != title_) {
    out += "\x1b]2;" + title + "\a";
    title_ = title;
  }

  std::vector<ScreenLine> next;
  std::string_view rest = view.content;
  while (static_cast<int>(next.size()) < height) {
    std::size_t nl = rest.find('\n');
    next.push_back(clipLine(rest.substr(0, nl), width));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  auto moveTo = [&](int row) {
    out += motion(alt_, row_, row, rows_);
    row_ = row;
  };
  if (full_) {
    if (alt_) {
      out += "\x1b[H\x1b[2J";
      row_ = 0;
    } else {
      moveTo(0);
      out += "\x1b[J";
    }
    lines_.clear();
  }
  const std::size_t count = std::max(next.size(), lines_.size());
  for (std::size_t i = 0; i < count; ++i) {
    const int row = static_cast<int>(i);
    if (i >= next.size()) {  // the frame got shorter
      moveTo(row);
      out += "\x1b[2K";
      continue;
    }
    const ScreenLine& line = next[i];
    if (full_ ? line.cells == 0 && line.bytes.empty() : i < lines_.size() && lines_[i] == line) {
      continue;
    }
    moveTo(row);
    out += line.bytes;
    if (line.cells < width) out += "\x1b[K";
  }
  lines_ = std::move(next);
  full_ = false;
  return out;
}

void Renderer::invalidate() { full_ = true; }

std::string Renderer::restoreSequence() const {
  if (!started_) return "";
  std::string out = std::string(kModesOff);
  if (alt_) {
    // Cleared first: after a resize, tmux carries lines of the alternate
    // screen into the main screen's scroll-back when leaving it.
    out += "\x1b[2J\x1b[?1049l";
  } else {
    int rows = rows_;
    out += lines_.empty() ? "\r"
                          : motion(false, row_, static_cast<int>(lines_.size()) - 1, rows) + "\r\n";
  }
  out += kTitleBack;
  return out;
}

void Renderer::reset() { *this = Renderer(); }

}  // namespace korvel::tui
