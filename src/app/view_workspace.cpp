// The workspace tab: groups on the left, the current group's numbered
// workspaces in the middle, the workspace under the cursor on the right.
#include <algorithm>

#include <fmt/format.h>

#include "app/layout.h"
#include "app/render.h"
#include "style/palette.h"

namespace korvel::app {

using namespace korvel::style;

namespace {

// Every line of a column is exactly `w` cells; below zero counts as zero.
std::string fit(std::string_view s, int w) { return fitWidth(s, std::max(0, w)); }

std::string panel(std::string_view title, const std::vector<std::string>& lines, int cw,
                  int width, std::string_view borderColour, int maxRows) {
  std::string content = DetailTitle.Render(title);
  content += '\n';
  content += padLinesTo(lines, std::max(0, cw), maxRows);
  return Style().RoundedBorder().BorderForeground(borderColour).Width(width).Render(content);
}

}  // namespace

std::vector<std::string> tabsColumnLines(const Model& m, int w, int listH) {
  const auto& groups = workspace::Groups;
  const auto g = static_cast<std::int64_t>(groups.size());
  const bool focused = m.wsFocus == 0;
  std::vector<std::string> lines;
  Window win = viewport(m.wsTabCur, g + 1, listH);
  for (std::int64_t r = win.start; r < win.end; ++r) {
    if (r == g) {
      renderNavEntry(lines, std::max(0, w), "历史对话", Cyan, m.wsTabCur == g, focused);
      continue;
    }
    const std::string label = printable(groups[static_cast<std::size_t>(r)].Label);
    const Style gs = groupStyle(groups[static_cast<std::size_t>(r)].Label);
    const bool coloured = gs.HasForeground();
    if (r == m.wsTabCur) {
      std::string text = fit(" ▸ " + label, w);
      if (!coloured) {
        lines.push_back(SelStyle.Render(text));
      } else if (focused) {
        lines.push_back(
            Style().Bold().Foreground(BgDark).Background(gs.GetForeground()).Render(text));
      } else {
        lines.push_back(gs.Render(text));
      }
    } else {
      std::string text = fit("   " + label, w);
      lines.push_back(coloured ? gs.Render(text) : NormStyle.Render(text));
    }
  }
  return lines;
}

std::vector<std::string> wsListLines(const Model& m, const workspace::Group& group,
                                     const std::vector<workspace::Workspace>& svcs, int w,
                                     int listH) {
  (void)group;  // every row belongs to it; the panel title shows its label
  const auto n = static_cast<std::int64_t>(svcs.size());
  int maxTitleW = 0;
  for (const auto& ws : svcs) maxTitleW = std::max(maxTitleW, stringWidth(printable(ws.Title)));

  std::vector<std::string> lines;
  Window win = viewport(m.cursor, n, listH);
  for (std::int64_t i = win.start; i < win.end; ++i) {
    const auto& ws = svcs[static_cast<std::size_t>(i)];
    const bool isCur = i == m.cursor;
    auto sel = m.selected.find(ws.Index);
    const bool picked = sel != m.selected.end() && sel->second;
    const std::string num = fmt::format("{:02d}", ws.N);
    const std::string text =
        padRightByWidth(printable(ws.Title), maxTitleW) + "  " + printable(ws.Prompt);

    std::string prefix = std::string(isCur ? "▸" : " ") + " " + (picked ? "✓" : " ") + " " +
                         num + " ";
    int remainW = std::max(10, w - stringWidth(prefix));
    std::string cut = truncateByWidth(text, remainW);
    if (isCur) {
      std::string row = fit(prefix + cut, w);
      lines.push_back(m.wsFocus == 1 ? SelStyle.Render(row)
                                     : Style().Bold().Foreground(Accent).Render(row));
      continue;
    }
    std::string styled = std::string("  ") + (picked ? MarkStyle.Render("✓") : " ") + " " +
                         NumStyle.Render(num) + " " + cut;
    lines.push_back(NormStyle.Render(fit(styled, w)));
  }
  return lines;
}

std::vector<std::string> wsDetailLines(const Model& m,
                                       const std::vector<workspace::Workspace>& svcs, int w,
                                       int listH) {
  if (m.cursor < 0 || m.cursor >= static_cast<std::int64_t>(svcs.size())) {
    return {Style().Foreground(Dim).Render(fit(" ← select to view", w))};
  }
  const auto& ws = svcs[static_cast<std::size_t>(m.cursor)];
  const std::string title = printable(ws.Title);
  const std::string sep =
      Style().Foreground(BgPanel).Render(fit(repeatText("─", std::max(0, w)), w));

  std::vector<std::string> lines;
  lines.push_back(DetailTitle.Render(fit(" " + title, w)));
  lines.push_back(sep);
  const std::pair<const char*, std::string> rows[] = {
      {"dir", ValStyle.Render(printable(ws.Dir))},
      {"no", NumStyle.Render(printable(fmt::format("{:02d} · {}", ws.N, ws.Group)))},
      {"desc", ValStyle.Render(printable(ws.Prompt))},
      {"tech", TechStyle.Render(printable(ws.Tech))},
      {"deploy", DeployStyle.Render(printable(ws.Deploy))},
  };
  for (const auto& [key, value] : rows) {
    lines.push_back(NormStyle.Render(fit(fmt::format("  {:<6} {}", key, value), w)));
  }
  lines.push_back(sep);
  lines.push_back(Style().Italic().Foreground(Accent).Render(
      fit(std::string("  $ ") + (workspace::isWindows ? "wt" : "bash") + " → CC @" + title, w)));
  lines.push_back(Style().Foreground(Dim).Render(fit("  [Enter]start  [Space]multi", w)));
  if (static_cast<int>(lines.size()) > listH) lines.resize(static_cast<std::size_t>(std::max(0, listH)));
  return lines;
}

std::string renderWorkspace(const Model& m) {
  const auto& groups = workspace::Groups;
  std::vector<workspace::Workspace> svcs;
  if (m.activeGroup >= 0 && m.activeGroup < static_cast<std::int64_t>(groups.size())) {
    svcs = workspace::WorkspacesByGroup(groups[static_cast<std::size_t>(m.activeGroup)].Label);
  }
  if (svcs.empty()) return SubtitleStyle.Render("  empty");
  const workspace::Group& group = groups[static_cast<std::size_t>(m.activeGroup)];

  const std::int64_t width = m.width;
  const int tabW = static_cast<int>(std::max<std::int64_t>(14, std::min<std::int64_t>(20, (18 * width - 144) / 100)));
  const int listW = static_cast<int>(std::max<std::int64_t>(30, (45 * width - 360) / 100));
  const int detailW = static_cast<int>(width - tabW - listW - 8);
  const int tabCw = tabW - 2, listCw = listW - 2, detailCw = detailW - 2;
  const int listH = static_cast<int>(std::max<std::int64_t>(m.height - 7, 3) - 1);

  auto tabs = tabsColumnLines(m, tabCw, listH);
  auto list = wsListLines(m, group, svcs, listCw, listH);
  auto detail = wsDetailLines(m, svcs, detailCw, listH);
  const int maxRows = static_cast<int>(
      std::min<std::size_t>(listH, std::max({tabs.size(), list.size(), detail.size()})));

  return tui::JoinHorizontal({
      panel("tabs", tabs, tabCw, tabW, m.wsFocus == 0 ? Accent : BgPanel, maxRows),
      " ",
      panel(printable(group.Label), list, listCw, listW, m.wsFocus == 1 ? Accent : BgPanel,
            maxRows),
      " ",
      panel("detail", detail, detailCw, detailW, BgPanel, maxRows),
  });
}

}  // namespace korvel::app
