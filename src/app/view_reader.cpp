// The session reader on screen: a top bar, the conversation's rows from the
// top row on, and a status line. Every text from the session file reaches
// the screen through `printable` (done when the rows are laid out), so it
// can never carry a control sequence to the terminal.
#include <algorithm>

#include <fmt/format.h>

#include "app/layout.h"
#include "app/model.h"
#include "app/reader.h"
#include "app/render.h"
#include "style/palette.h"

namespace korvel::app {

using namespace korvel::style;

namespace {

// The styles are function-local statics, built on the first call and then shared, so callers get a
// reference that stays valid and must copy it before changing anything.
const Style& rowStyle(ReaderRowKind kind) {
  static const Style title = Style().Bold().Foreground(Cyan);
  static const Style field = Style().Foreground(Fg);
  static const Style rule = Style().Foreground(BgPanel);
  static const Style user = Style().Bold().Foreground(Accent);
  static const Style assistant = Style().Bold().Foreground(Purple);
  static const Style text = Style().Foreground(Fg);
  static const Style code = Style().Foreground(Success).Background(BgDark);
  static const Style tool = Style().Foreground(Warning);
  static const Style result = Style().Foreground(Dim);
  static const Style divider = Style().Foreground(Cyan).Italic();
  switch (kind) {
    case ReaderRowKind::Title:
      return title;
    case ReaderRowKind::Field:
      return field;
    case ReaderRowKind::Rule:
      return rule;
    case ReaderRowKind::UserLabel:
      return user;
    case ReaderRowKind::AssistantLabel:
      return assistant;
    case ReaderRowKind::Code:
      return code;
    case ReaderRowKind::Tool:
      return tool;
    case ReaderRowKind::Result:
    case ReaderRowKind::ResultText:
    case ReaderRowKind::Skipped:
      return result;
    case ReaderRowKind::Divider:
      return divider;
    // Both kinds leave the switch for the plain text style. With no default case, a compiler that
    // warns about unhandled enum values can point here when a kind is added.
    case ReaderRowKind::Blank:
    case ReaderRowKind::Text:
      break;
  }
  return text;
}

// One row, `w` cells wide: the query's hits in the highlight style, the
// cursor's row on the selection's background.
std::string drawRow(const ReaderRow& row, bool isCursor, int w) {
  static const Style hit = Style().Bold().Foreground(BgDark).Background(Warning);
  // Background is applied to a copy: the shared style behind the reference is const and keeps its
  // own look for the other rows.
  const Style base = isCursor ? rowStyle(row.kind).Background(BgPanel) : rowStyle(row.kind);
  std::string out;
  std::size_t at = 0;
  // Hits are byte ranges, end excluded, and must come in ascending order without overlap, because
  // `at` just jumps to the end of the last one. With "foo bar foo" and hits 0-3 and 8-11, the
  // pieces are "foo", " bar ", "foo", and the rest is only padding.
  for (const auto& h : row.hits) {
    if (h.begin > at) out += base.Render(std::string_view(row.text).substr(at, h.begin - at));
    out += hit.Render(std::string_view(row.text).substr(h.begin, h.end - h.begin));
    at = h.end;
  }
  // The remaining width is counted in cells, not bytes: if the text before `at` takes 4 cells and
  // w is 20, the tail is padded to 16.
  const std::string rest = padRightByWidth(std::string_view(row.text).substr(at),
                                           std::max(0, w - tui::stringWidth(row.text.substr(0, at))));
  out += base.Render(rest);
  return out;
}

std::string topBar(ReaderState& r, int w) {
  const std::size_t items = itemCount(r);
  // The last screen is 100%; anywhere before it, at most 99%.
  int percent = 100;
  if (r.top < lastScreenTop(r)) {
    percent = items <= 1 ? 0 : static_cast<int>((r.top.item * 100) / (items - 1));
    percent = std::min(percent, 99);
  }
  std::string right = fmt::format(" {:>3}% ", percent);
  if (const HitPlace hits = hitPlace(r); hits.total > 0) {
    // Still counting: the hits so far, and "?" for the place of a hit the
    // count has not reached.
    const std::string_view more = hits.counting ? "…" : "";
    if (hits.index > 0) {
      right = fmt::format(" hit {}/{}{} ", hits.index, hits.total, more) + right;
    } else if (hits.onHit) {
      right = fmt::format(" hit ?/{}{} ", hits.total, more) + right;
    } else {
      right = fmt::format(" {} hits{} ", hits.total, more) + right;
    }
  }
  const std::string left = " KORVEL  ";
  const int titleW = std::max(0, w - tui::stringWidth(left) - tui::stringWidth(right));
  return TitleStyle.Render(left) +
         Style().Bold().Foreground(Fg).Background(BgPanel).Render(
             fitWidth(printable(r.session->DisplayTitle()), titleW)) +
         Style().Foreground(Dim).Background(BgPanel).Render(right);
}

// The first that applies wins: the query being typed, the reader's message, the launch text from
// the model, then the key help.
std::string statusLine(const Model& m, const ReaderState& r, int w) {
  if (r.typing && r.offered) {
    // The old query, selected: typing replaces it.
    const std::string head = " / ";
    const int textW = std::max(0, w - tui::stringWidth(head));
    const std::string text = truncateByWidth(r.typed, textW);
    // Only the query is reversed; the padding keeps the normal input style, so the selection ends
    // where the text ends.
    return InputStyle.Render(head) + InputStyle.Reverse().Render(text) +
           InputStyle.Render(padRightByWidth("", textW - tui::stringWidth(text)));
  }
  if (r.typing) return InputStyle.Render(fitWidth(" / " + r.typed + "▏", w));
  std::string msg = r.message.empty() ? m.launched.text : r.message;
  if (!msg.empty()) return Style().Foreground(Warning).Render(fitWidth(" " + printable(msg), w));
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"↑↓", "line"}, {"PgUp/PgDn", "page"}, {"g/G", "ends"}, {"[ ]", "your msgs"},
      {"/", "search"}, {"n/N", "hit"},       {"Enter", "fold/resume"}, {"q", "back"}};
  std::string out = " ";
  for (auto [k, d] : kKeys) {
    // `out` starts as one space, so a size above 1 means a key was already added and needs a gap
    // before the next.
    if (out.size() > 1) out += "  ";
    out += fmtHelp(k, d);
  }
  return truncateByWidth(out, w);
}

// Any state but Gone gets the second text, so call this only when the file is not Readable.
std::string fileNotice(history::TranscriptState s) {
  if (s == history::TranscriptState::Gone)
    return "  the session file is gone: its text is no longer shown (q: back)";
  return "  the session file changed under the reader (it is shorter, or was replaced): "
         "its text is no longer shown (q: back)";
}

}  // namespace

// Builds r.height + 2 lines when the rows fill or underfill the screen: bar, rows padded with
// blank lines, status. If the file stops being readable during layout, the lines so far are
// dropped and a second pass shows the notice instead.
std::string renderReader(Model& m) {
  ReaderState& r = *m.reader;
  // At least 1, since the blank lines below use `w` as a string length and a negative one would
  // turn into a huge size.
  const int w = static_cast<int>(std::max<std::int64_t>(1, m.width));
  std::vector<std::string> lines;
  lines.push_back(topBar(r, w));
  const history::TranscriptState state = r.file->state();
  if (state != history::TranscriptState::Readable) {
    lines.push_back(Style().Bold().Foreground(Red).Render(fitWidth(fileNotice(state), w)));
  } else {
    for (const auto& [pos, row] : screenRows(r)) lines.push_back(drawRow(row, pos == r.cursor, w));
    // A read during the layout may have found the file cut short.
    if (r.file->state() != history::TranscriptState::Readable) return renderReader(m);
  }
  while (static_cast<int>(lines.size()) < r.height + 1) lines.push_back(std::string(w, ' '));
  lines.push_back(statusLine(m, r, w));
  std::string out;
  // Newlines go between lines only; one after the last would add an empty row to the frame.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace korvel::app
