#pragma once
// A small terminal styling toolkit: a `Style` value (colours as "#rrggbb",
// bold, italic, inline, padding, width, rounded border) that renders text
// with 24-bit SGR sequences, the display width of styled text, and the
// top-aligned joining of blocks side by side.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::tui {

// A style is a plain value; every setter returns a new style and leaves the
// one it was called on unchanged.
class Style {
 public:
  Style Foreground(std::string_view hex) const;
  Style Background(std::string_view hex) const;
  Style Bold(bool on = true) const;
  Style Italic(bool on = true) const;
  // Foreground and background swapped (SGR 7).
  Style Reverse(bool on = true) const;
  // Inline: line breaks are removed (the pieces joined with nothing), no
  // wrapping, and padding, width and border are ignored.
  Style Inline(bool on = true) const;
  Style Padding(int vertical, int horizontal) const;
  Style Padding(int top, int right, int bottom, int left) const;
  // Width of the block including padding and border; 0 or less: as wide as
  // the widest line.
  Style Width(int w) const;
  // A rounded border ("╭╮╰╯─│") on all four sides.
  Style RoundedBorder(bool on = true) const;
  Style BorderForeground(std::string_view hex) const;

  bool HasForeground() const { return !fg_.empty(); }
  const std::string& GetForeground() const { return fg_; }
  const std::string& GetBackground() const { return bg_; }
  bool GetBold() const { return bold_; }
  bool GetItalic() const { return italic_; }
  bool GetReverse() const { return reverse_; }
  bool GetInline() const { return inline_; }
  int GetWidth() const { return width_; }
  bool HasBorder() const { return border_; }
  const std::string& GetBorderForeground() const { return borderFg_; }

  // `text` drawn in this style. Every line of a block is left-aligned and
  // filled with blanks to the content width (or to the widest line when no
  // width is set); a line wider than the content width is broken into
  // pieces of at most that width. Styling sequences already in `text` are
  // kept, count no cells, and survive the breaks.
  std::string Render(std::string_view text) const;

  friend bool operator==(const Style&, const Style&) = default;

 private:
  void rebuild();
  // One line in the text attributes (no padding or fill).
  std::string styleLine(std::string_view line) const;

  std::string fg_, bg_, borderFg_;
  bool bold_ = false, italic_ = false, reverse_ = false, inline_ = false, border_ = false;
  int padTop_ = 0, padRight_ = 0, padBottom_ = 0, padLeft_ = 0;
  int width_ = 0;
  std::string open_;    // SGR that starts the text attributes; empty: none
  std::string bgOpen_;  // SGR of the background alone (for fill blanks)
  // The same without colours (see setColours): a background becomes
  // reverse video, so what stands out still does.
  std::string monoOpen_;
  std::string monoBgOpen_;
};

// Whether styles draw colours; on until turned off (NO_COLOR). Off, bold,
// italic and reverse video stay, and a style with a background is drawn in
// reverse video. Set once before the first frame.
void setColours(bool on);
bool coloursOn();

// The SGR sequence that clears all attributes.
inline constexpr std::string_view kReset = "\x1b[0m";

// The widest line of `styled`, in cells (escape sequences count zero).
int Width(std::string_view styled);

// `s` broken into pieces of at most `w` cells at any character. Escape
// sequences count zero and are never split; SGR attributes active at a
// break are closed at the end of the piece and reopened in the next.
std::vector<std::string> wrapStyled(std::string_view s, int w);

// The blocks side by side, aligned at their tops: a shorter block is filled
// with blank lines at its bottom, and every line of a block is filled with
// blanks to the block's widest line.
std::string JoinHorizontal(const std::vector<std::string>& blocks);
std::string JoinHorizontal(std::initializer_list<std::string_view> blocks);

}  // namespace korvel::tui
