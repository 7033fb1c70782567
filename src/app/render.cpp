/*
 * Composes the full-screen text from the model, top to bottom: tab bar, rule, tab body, optional
 * configuration hint, status line and help line. render joins these pieces and pads a short body,
 * while the panels themselves are drawn by renderWorkspace, renderHistory or, when a reader is
 * open, renderReader. The row count from bodyRows and the lines render adds around the body must
 * agree, and both ask ConfigHint whether its row exists. The status line is built by appending
 * independent segments, so several can show at once, and the help line follows the mode that
 * currently takes the keys.
 */
#include "app/render.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "app/filter.h"
#include "app/layout.h"
#include "app/reader.h"
#include "config/config.h"
#include "style/palette.h"
#include "tui/style.h"

namespace korvel::app {

using namespace korvel::style;

TabBar tabBarPieces(const Model& m) {
  const bool history = m.IsHistoryTab();
  TabBar bar;
  bar.title = TitleStyle.Render(" KORVEL ");
  bar.workspaceLabel =
      history ? TabInactiveStyle.Render(" 1 工作空间 ")
              : Style().Bold().Foreground(Accent).Background(BgPanel).Render(" 1 工作空间 ");
  bar.separator = TabSep.Render(" │ ");
  bar.historyLabel =
      history ? Style().Bold().Foreground(Cyan).Background(BgPanel).Render(" 2 历史对话 ")
              : TabInactiveStyle.Render(" 2 历史对话 ");
  return bar;
}

// Joins the pieces with nothing in between, so spacing belongs inside the pieces and their widths
// add up to the width of the line.
std::string renderTabBar(const Model& m) {
  const TabBar bar = tabBarPieces(m);
  return bar.title + bar.workspaceLabel + bar.separator + bar.historyLabel;
}

std::string fmtHelp(std::string_view key, std::string_view desc) {
  return Style().Foreground(Accent).Render(key) +
         Style().Foreground(Dim).Render(std::string(":").append(desc));
}

// Picks one key table by mode and styles each pair with fmtHelp; helpLine puts the gaps between
// the parts.
std::vector<std::string> renderHelp(const Model& m) {
  static constexpr std::pair<std::string_view, std::string_view> kWorkspace[] = {
      {"←→", "col"},        {"↑↓", "sel"},      {"Enter", "run"},
      {"0/3-9", "number"}, {"2", "history"}, {"q", "quit"}};
  static constexpr std::pair<std::string_view, std::string_view> kHistory[] = {
      {"↑↓", "sel"},  {"←→", "panel"}, {"Enter", "resume"}, {"v", "read"},
      {"/", "find"},  {"f", "star"},   {"n", "new"},        {"1", "workspace"},
      {"r/F5", "refresh"}, {"q", "quit"}};
  static constexpr std::pair<std::string_view, std::string_view> kCleanup[] = {
      {"Enter", "trash all"}, {"o/+-", "days"}, {"m/[]", "msgs"}, {"w", "dir gone"},
      {"i", "filter"},        {"esc", "back"}};
  // While the query line is open it takes every key.
  static constexpr std::pair<std::string_view, std::string_view> kQuery[] = {
      {"type", "filter the list"},
      {"Enter", "search every conversation"},
      {"ctrl+u", "erase"},
      {"Esc", "clear"}};
  std::vector<std::string> parts;
  // The order decides: an open cleanup hides the query keys even if the filter is still being
  // edited, and the ordinary history keys come last.
  if (m.IsHistoryTab() && m.history.deletion.cleanup.open) {
    for (auto [k, d] : kCleanup) parts.push_back(fmtHelp(k, d));
  } else if (m.IsHistoryTab() && m.history.filter.editing) {
    for (auto [k, d] : kQuery) parts.push_back(fmtHelp(k, d));
  } else if (m.IsHistoryTab()) {
    for (auto [k, d] : kHistory) {
      // The pause key only while there is a summary queue to pause.
      if (k == "q" && m.summaries.exists())
        parts.push_back(fmtHelp("p", m.summaries.paused ? "resume" : "pause"));
      parts.push_back(fmtHelp(k, d));
      // These follow "f" directly, so the line reads star, keep, delete, then undo only while a
      // last deletion is recorded, and after that "n".
      if (k == "f") {
        parts.push_back(fmtHelp("a", "keep"));
        parts.push_back(fmtHelp("d/D", "delete"));
        if (!m.history.deletion.last.empty()) parts.push_back(fmtHelp("z", "undo"));
      }
    }
  } else {
    for (auto [k, d] : kWorkspace) parts.push_back(fmtHelp(k, d));
  }
  return parts;
}

// An invalid file wins over a missing one, so at most one hint is returned. It must stay a single
// line, because bodyRows reserves exactly one row for it.
std::string ConfigHint() {
  if (!workspace::ConfigProblem.empty()) {
    return Style().Bold().Foreground(Warning).Render(" ⚠ 配置文件无效: " +
                                                     printable(workspace::ConfigProblem));
  }
  if (!workspace::NoConfig) return {};
  return Style().Bold().Foreground(Warning).Render(fmt::format(
      " ⚠ 未找到配置文件，请创建: {} (参考 config.example.yaml)", config::homeConfigPath()));
}

std::string groupThousands(std::int64_t n) {
  // Unsigned, so that the lowest value has a magnitude too.
  const auto magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const std::string digits = std::to_string(magnitude);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three. For 1234567 that
    // is at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567; i > 0 keeps 123456 from starting
    // with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string backgroundWorkText(const Model& m) {
  std::string out;
  const ScanStatus& scan = m.scanStatus;
  // startScan clears `shown` and the first progress report sets it, so the counts of an earlier
  // scan don't appear under a new one.
  if (m.history.Scanning && scan.shown) {
    out += fmt::format(" scanning {} / {}", groupThousands(scan.done), groupThousands(scan.total));
  }
  const SummaryChain& q = m.summaries;
  if (q.exists()) {
    out += fmt::format(" 摘要 {}/{}", groupThousands(q.done), groupThousands(q.total()));
    if (q.paused) out += " paused";
  }
  return out;
}

std::string numberPrompt(const std::string& typed) {
  std::string what;
  // Nothing but zeros, or nothing typed at all, names no number yet, so the prompt explains how to
  // go on instead of looking one up.
  if (typed.find_first_not_of('0') == std::string::npos) {
    what = " (then the number: 010 is 10)";
  } else {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(typed.data(), typed.data() + typed.size(), n, 10);
    // The whole text must parse: a number too large for 64 bits or a stray character ends as "no
    // such workspace". "010" parses in base 10 and is shown as 10.
    const auto ws = ec == std::errc() && end == typed.data() + typed.size()
                        ? workspace::FindByNumber(n)
                        : std::nullopt;
    what = ws ? fmt::format(" → {} {}", n, printable(ws->Title)) : " (no such workspace)";
  }
  return fmt::format(" ▶ num:{}{} [Enter]go [Esc]cancel", printable(typed), what);
}

namespace {

std::string statusLine(const Model& m) {
  std::string out = filterStatusText(m);
  if (!m.inputBuf.empty()) out += InputStyle.Render(numberPrompt(m.inputBuf));
  // Stays on show, through frames of any cause, until the next key press.
  // A failure is marked as one; a question waits for the next key.
  if (!m.launched.empty()) {
    using Kind = StatusMessage::Kind;
    const Kind kind = m.launched.kind;
    // Failed is bold red, Question bold in the warning colour, and Done plain accent; the mark
    // below follows the same three cases.
    Style style = Style().Foreground(kind == Kind::Failed ? Red : kind == Kind::Question ? Warning : Accent);
    if (kind != Kind::Done) style = style.Bold();
    const char* mark = kind == Kind::Failed ? " ✗ " : kind == Kind::Question ? " ? " : " ✓ ";
    out += style.Render(mark + printable(m.launched.text));
  }
  if (std::string work = backgroundWorkText(m); !work.empty()) {
    // One colour covers the whole text, so paused summaries also turn a scan count beside them to
    // the warning colour.
    out += Style().Foreground(m.summaries.paused ? Warning : Cyan).Render(work);
  }
  const DeletionState& del = m.history.deletion;
  if (del.asking) out += Style().Bold().Foreground(Warning).Render(" " + printable(del.question));
  if (m.history.keep.asking)
    out += Style().Bold().Foreground(Warning).Render(" " + printable(m.history.keep.question));
  if (del.running && del.shown) {
    out += Style().Foreground(Cyan).Render(
        fmt::format(" trash {} / {}", groupThousands(del.done), groupThousands(del.total)));
  }
  if (!del.notice.empty()) out += Style().Foreground(Accent).Render(" " + printable(del.notice));
  const UpdateState& u = m.update;
  // The first state that holds wins, so an outcome hides the progress text, and progress hides the
  // offer to update.
  if (u.Done) {
    out += Style().Bold().Foreground(Success).Render(
        fmt::format(" updated to v{}, restart to apply", printable(u.NewVersion)));
  } else if (u.Error) {
    out += Style().Foreground(Red).Render(" update failed: " + printable(u.Error.message()));
  } else if (u.Updating) {
    out += Style().Foreground(Warning).Render(" updating...");
  } else if (u.Available) {
    out += Style().Bold().Foreground(Warning).Render(
        fmt::format(" v{} available [u]update", printable(u.NewVersion)));
  }
  return out;
}

std::string helpLine(const Model& m) {
  std::string helpStr = " ";
  bool first = true;
  for (const auto& part : renderHelp(m)) {
    if (!first) helpStr += "  ";
    first = false;
    helpStr += part;
  }
  std::string verStr = Style().Foreground(Dim).Render(std::string("korvel v") + kVersion);
  // Signed, since the help text can be wider than the screen. With width 120, help 90 and version
  // 14 the gap is 16 spaces; below 1, two spaces still keep the texts apart.
  std::int64_t padW = m.width - tui::Width(helpStr) - tui::Width(verStr);
  std::string pad = padW >= 1 ? std::string(static_cast<std::size_t>(padW), ' ') : "  ";
  return helpStr + pad + verStr;
}

}  // namespace

// Unset and empty both keep colours; any other value, even "0", turns them off.
bool coloursWanted(const std::optional<std::string>& noColor) {
  return !noColor || noColor->empty();
}

std::string unusableTerminal(const std::optional<std::string>& term) {
  if (!term || *term != "dumb") return {};
  return "korvel: a full-screen terminal is needed (TERM is dumb); run it in a terminal such as "
         "xterm, tmux or Windows Terminal\n";
}

std::int64_t bodyRows(const Model& m) {
  // The tab bar and its rule above; the status and help lines below, and
  // the configuration hint above them when there is one.
  const std::int64_t hint = ConfigHint().empty() ? 0 : 1;
  // With a height of 24 this gives 20 rows, or 19 with the hint; a very small terminal gives 0
  // rather than a negative count.
  return std::max<std::int64_t>(0, m.height - 4 - hint);
}

std::string render(Model& m) {
  if (m.width == 0) return "loading...";
  // The reader takes the whole frame: no tab bar, status line or help line from here is added.
  if (m.reader) return renderReader(m);
  std::string out = renderTabBar(m);
  out += '\n';
  out += Style().Foreground(BgPanel).Render(
      repeatText("─", static_cast<int>(std::max<std::int64_t>(0, m.width))));
  out += '\n';
  const std::string body = m.IsHistoryTab() ? renderHistory(m) : renderWorkspace(m);
  out += body;
  // A notice instead of panels ("no sessions found") is followed by blank
  // rows, so the status and help lines stay on the last rows.
  const auto bodyLines = static_cast<std::int64_t>(std::count(body.begin(), body.end(), '\n')) + 1;
  // The body doesn't end its last line itself, so a one-line notice in 20 rows gets 19 newlines
  // here and the next one closes row 20. A body that already fills its rows gets none.
  for (std::int64_t k = bodyLines; k < bodyRows(m); ++k) out += '\n';
  out += '\n';
  if (std::string hint = ConfigHint(); !hint.empty()) {
    out += hint;
    out += '\n';
  }
  out += statusLine(m);
  out += '\n';
  out += helpLine(m);
  return out;
}

}  // namespace korvel::app
