/*
 * Turns style settings and text into strings with SGR sequences. Setters return modified copies of
 * a Style whose opening sequences rebuild works out in advance, and Render uses them to lay text
 * out. It splits the text into lines, wraps the ones too wide through wrapStyled, measures them,
 * then adds attributes, fill, padding and border row by row. Finished blocks can go on to
 * JoinHorizontal, which sets them side by side. Widths come from stringWidth, so embedded
 * sequences take no room. The colour switch is process-wide state read while rendering.
 */
#include "tui/style.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "platform/utf8.h"
#include "tui/width.h"

namespace korvel::tui {
namespace {

// Read when a style renders, not when it is built: a Style holds both its coloured and its plain
// openers, so one made before setColours still follows the switch.
std::atomic<bool> gColours{true};

struct Rgb {
  int r, g, b;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "#rrggbb"; anything else is no colour.
std::optional<Rgb> parseHex(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  int v[6];
  for (int k = 0; k < 6; ++k) {
    // Each pair of digits makes one component: "#ff8000" gives 15*16+15 = 255, 8*16+0 = 128 and 0.
    v[k] = hexDigit(hex[1 + k]);
    if (v[k] < 0) return std::nullopt;
  }
  return Rgb{v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]};
}

// `base` is 38 for the foreground and 48 for the background, so 38 with "#ff8000" gives
// "38;2;255;128;0". An invalid colour gives an empty string, which rebuild takes as nothing to
// add.
std::string colourParams(int base, const std::string& hex) {
  auto c = parseHex(hex);
  if (!c) return {};
  return fmt::format("{};2;{};{};{}", base, c->r, c->g, c->b);
}

// Whether an SGR sequence clears everything.
bool isReset(std::string_view seq) { return seq == "\x1b[m" || seq == "\x1b[0m"; }

// Never returns an empty list: "" gives one empty line and "a\n" gives "a" and "". The views point
// into `s`, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// `piece` may be several bytes long, as the box-drawing characters are. The check on `n` also
// keeps a negative count from becoming a huge size.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(piece.size() * static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) out.append(piece);
  return out;
}

}  // namespace

Style Style::Foreground(std::string_view hex) const {
  Style s = *this;
  // Text that parseHex refuses clears the colour, so a non-empty fg_ is one that parses.
  s.fg_ = parseHex(hex) ? std::string(hex) : std::string();
  s.rebuild();
  return s;
}

Style Style::Background(std::string_view hex) const {
  Style s = *this;
  s.bg_ = parseHex(hex) ? std::string(hex) : std::string();
  s.rebuild();
  return s;
}

Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  s.rebuild();
  return s;
}

Style Style::Italic(bool on) const {
  Style s = *this;
  s.italic_ = on;
  s.rebuild();
  return s;
}

void setColours(bool on) { gColours.store(on); }
bool coloursOn() { return gColours.load(); }

Style Style::Reverse(bool on) const {
  Style s = *this;
  s.reverse_ = on;
  s.rebuild();
  return s;
}

// Needs no rebuild: like padding, width and border, this flag plays no part in the stored
// sequences.
Style Style::Inline(bool on) const {
  Style s = *this;
  s.inline_ = on;
  return s;
}

Style Style::Padding(int vertical, int horizontal) const {
  return Padding(vertical, horizontal, vertical, horizontal);
}

Style Style::Padding(int top, int right, int bottom, int left) const {
  Style s = *this;
  // Negative padding becomes 0, because Render turns these values into string lengths.
  s.padTop_ = std::max(0, top);
  s.padRight_ = std::max(0, right);
  s.padBottom_ = std::max(0, bottom);
  s.padLeft_ = std::max(0, left);
  return s;
}

Style Style::Width(int w) const {
  Style s = *this;
  s.width_ = std::max(0, w);
  return s;
}

Style Style::RoundedBorder(bool on) const {
  Style s = *this;
  s.border_ = on;
  return s;
}

Style Style::BorderForeground(std::string_view hex) const {
  Style s = *this;
  s.borderFg_ = parseHex(hex) ? std::string(hex) : std::string();
  return s;
}

// Derives the four stored openers from the attributes. A setter that changes bold, italic, reverse
// or a text colour must call this, or Render goes on using the old sequences. Bold with foreground
// "#ff8000" gives open_ the parameters "1;38;2;255;128;0" and monoOpen_ just "1".
void Style::rebuild() {
  std::string params;
  auto add = [&](const std::string& p) {
    if (p.empty()) return;
    if (!params.empty()) params += ';';
    params += p;
  };
  if (bold_) add("1");
  if (italic_) add("3");
  const bool mono_reverse = reverse_ || !bg_.empty();
  // Copied before reverse and the colours are added, so a style with both reverse and a background
  // gets a single 7 here.
  std::string mono = params;
  if (mono_reverse) mono += mono.empty() ? "7" : ";7";
  if (reverse_) add("7");
  add(colourParams(38, fg_));
  std::string bg = colourParams(48, bg_);
  add(bg);
  open_ = params.empty() ? std::string() : "\x1b[" + params + "m";
  bgOpen_ = bg.empty() ? std::string() : "\x1b[" + bg + "m";
  monoOpen_ = mono.empty() ? std::string() : "\x1b[" + mono + "m";
  monoBgOpen_ = bg_.empty() ? std::string() : "\x1b[7m";
}

std::string Style::styleLine(std::string_view line) const {
  const std::string& open = gColours ? open_ : monoOpen_;
  // An empty line stays empty, without an opener and reset around nothing.
  if (open.empty() || line.empty()) return std::string(line);
  std::string out = open;
  out.reserve(open.size() * 2 + line.size() + kReset.size());
  // A styled piece inside the line ends with a reset; reopen ours after it
  // so the rest of the line keeps this style.
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t n = escapeLength(line, i);
    if (n == 0) {
      out += line[i++];
      continue;
    }
    // The sequence is copied whole before the opener is added, so the opener can't land inside it.
    std::string_view seq = line.substr(i, n);
    out.append(seq);
    if (isReset(seq)) out += open;
    i += n;
  }
  out.append(kReset);
  return out;
}

std::string Style::Render(std::string_view text) const {
  if (inline_) {
    std::string flat;
    flat.reserve(text.size());
    for (char c : text) {
      if (c != '\n' && c != '\r') flat += c;
    }
    return styleLine(flat);
  }

  int frame = (border_ ? 2 : 0) + padLeft_ + padRight_;
  // The frame comes out of the set width: 20 with a border and one blank of padding on each side
  // leaves 20 - 2 - 1 - 1 = 16 cells of content.
  int contentW = width_ > 0 ? std::max(0, width_ - frame) : 0;

  std::vector<std::string> lines;
  for (std::string_view line : splitLines(text)) {
    if (contentW > 0 && stringWidth(line) > contentW) {
      for (auto& piece : wrapStyled(line, contentW)) lines.push_back(std::move(piece));
    } else {
      lines.emplace_back(line);
    }
  }

  std::vector<int> widths(lines.size());
  int fillW = contentW;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // Measured after wrapping and before styling. styleLine adds only sequences, which count no
    // cells, so these widths still hold for the styled lines.
    widths[k] = stringWidth(lines[k]);
    fillW = std::max(fillW, widths[k]);
  }

  const std::string leftPad(static_cast<std::size_t>(padLeft_), ' ');
  const std::string rightPad(static_cast<std::size_t>(padRight_), ' ');
  const int innerW = fillW + padLeft_ + padRight_;
  auto inBorder = [&](std::string_view piece) {
    if (borderFg_.empty() || !gColours) return std::string(piece);
    // Each border piece carries its own reset, so its colour doesn't run into the padding or text
    // beside it.
    return "\x1b[" + colourParams(38, borderFg_) + "m" + std::string(piece) + std::string(kReset);
  };
  const std::string side = border_ ? inBorder("│") : std::string();

  std::vector<std::string> rows;
  rows.reserve(lines.size() + static_cast<std::size_t>(padTop_ + padBottom_) + 2);
  auto row = [&](std::string body) { rows.push_back(side + body + side); };
  const std::string blankLine(static_cast<std::size_t>(innerW), ' ');
  for (int k = 0; k < padTop_; ++k) row(blankLine);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::string body = leftPad + styleLine(lines[k]);
    int missing = fillW - widths[k];
    if (missing > 0) {
      std::string fill(static_cast<std::size_t>(missing), ' ');
      const std::string& bgOpen = gColours ? bgOpen_ : monoBgOpen_;
      // styleLine has already closed the line with a reset, so the fill must open the background
      // again for itself. Without a background the blanks stay plain.
      if (!bgOpen.empty()) fill = bgOpen + fill + std::string(kReset);
      body += fill;
    }
    body += rightPad;
    row(std::move(body));
  }
  for (int k = 0; k < padBottom_; ++k) row(blankLine);

  std::string out;
  // The dashes span innerW and the corners take one cell each, matching rows of innerW cells
  // between two sides.
  if (border_) out = inBorder("╭" + repeat("─", innerW) + "╮") + '\n';
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (k > 0) out += '\n';
    out += rows[k];
  }
  if (border_) out += '\n' + inBorder("╰" + repeat("─", innerW) + "╯");
  return out;
}

int Width(std::string_view styled) {
  int widest = 0;
  for (std::string_view line : splitLines(styled)) widest = std::max(widest, stringWidth(line));
  return widest;
}

// With `w` 2, "\x1b[1mabcd" becomes "\x1b[1mab\x1b[0m" and "\x1b[1mcd". The last piece gets no
// added reset, so attributes still open at the end of `s` stay open there.
std::vector<std::string> wrapStyled(std::string_view s, int w) {
  std::vector<std::string> pieces(1);
  std::string active;  // SGR sequences in force since the last reset
  int curW = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (Escape e = scanEscape(s, i); e.length > 0) {
      std::string_view seq = s.substr(i, e.length);
      pieces.back().append(seq);
      if (e.sgr) {
        if (isReset(seq)) {
          active.clear();
        } else {
          // Sequences pile up in order until a reset, since a later one may change only some
          // attributes. Replaying them all restores the combined state.
          active.append(seq);
        }
      }
      i += e.length;
      continue;
    }
    std::size_t begin = i;
    int cw = widthAt(s, i);
    // The test on curW keeps a character wider than `w` from leaving an empty piece before it. A
    // combining mark has width 0, so it never forces a break and stays with its base character.
    if (curW > 0 && curW + cw > w) {
      if (!active.empty()) pieces.back().append(kReset);
      pieces.emplace_back(active);
      curW = 0;
    }
    pieces.back().append(s.substr(begin, i - begin));
    curW += cw;
  }
  return pieces;
}

// Measures every line first, then writes row by row. "a\nbbb" beside "x" gives "a  x" and "bbb ":
// the first block is 3 cells wide, the second 1. No blocks give an empty string.
std::string JoinHorizontal(const std::vector<std::string>& blocks) {
  std::vector<std::vector<std::string_view>> split;
  std::vector<std::vector<int>> widths;
  std::vector<int> blockW;
  std::size_t height = 0;
  split.reserve(blocks.size());
  for (const auto& b : blocks) {
    split.push_back(splitLines(b));
    std::vector<int> ws;
    int widest = 0;
    for (auto line : split.back()) {
      ws.push_back(stringWidth(line));
      widest = std::max(widest, ws.back());
    }
    widths.push_back(std::move(ws));
    blockW.push_back(widest);
    height = std::max(height, split.back().size());
  }
  std::string out;
  for (std::size_t row = 0; row < height; ++row) {
    if (row > 0) out += '\n';
    for (std::size_t b = 0; b < split.size(); ++b) {
      // Stays 0 when the block has no line in this row, so its whole width is filled and the
      // blocks to its right keep their column.
      int have = 0;
      if (row < split[b].size()) {
        out.append(split[b][row]);
        have = widths[b][row];
      }
      out.append(static_cast<std::size_t>(blockW[b] - have), ' ');
    }
  }
  return out;
}

std::string JoinHorizontal(std::initializer_list<std::string_view> blocks) {
  std::vector<std::string> v;
  v.reserve(blocks.size());
  for (auto b : blocks) v.emplace_back(b);
  return JoinHorizontal(v);
}

}  // namespace korvel::tui
