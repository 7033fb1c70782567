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

// Characters that terminals disagree about: whether a variation selector
// makes the character before it two cells wide, whether a joiner draws an
// emoji sequence as one glyph. The renderer leaves them out, so each
// character shows at the width it was measured with.
bool widthVaries(char32_t cp) { return cp == 0x200D || cp == 0xFE0E || cp == 0xFE0F; }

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
  for (std::size_t i = 0; i < line.size();) {
    if (Escape e = scanEscape(line, i); e.length > 0) {
      if (e.sgr) {
        out.bytes.append(line, i, e.length);
        styled = true;
      }
      i += e.length;
      continue;
    }
    std::size_t start = i;
    char32_t cp = utf8::decode(line, i);
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || widthVaries(cp)) continue;
    int w = runeWidth(cp);
    // A zero-width character after the last cell still belongs to it.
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
