// The workspace tab: groups on the left, the current group's numbered
// workspaces in the middle, the workspace under the cursor on the right.
#include <algorithm>

#include <fmt/format.h>

#include "app/layout.h"
#include "app/navigation.h"
#include "app/render.h"
#include "style/palette.h"

namespace korvel::app {

using namespace korvel::style;

namespace {

// Every line of a column is exactly `w` cells; below zero counts as zero.
std::string fit(std::string_view s, int w) { return fitWidth(s, std::max(0, w)); }

}  // namespace

// Rows 0 to g - 1 are the groups and row g is the history entry, so with 3 groups the entry is row
// 3. `lines` and `rows` run in parallel: each line on screen has a slot telling which row it
// belongs to.
ColumnLines tabsColumn(const Model& m, int w, int listH) {
  const auto& groups = workspace::Groups;
  const auto g = static_cast<std::int64_t>(groups.size());
  const bool focused = m.wsFocus == WorkspaceFocus::Groups;
  ColumnLines col;
  const std::int64_t cur = tabsRow(m);
  Window win = viewport(cur, g + 1, listH);
  for (std::int64_t r = win.start; r < win.end; ++r) {
    if (r == g) {
      // A separator line, then the entry itself as the last line.
      renderNavEntry(col.lines, std::max(0, w), "历史对话", Cyan, cur == g, focused);
      // renderNavEntry fills `lines` only, so `rows` has to catch up. With 3 groups in view,
      // `rows` grows from 3 to 5: the separator's slot stays empty and the last one gets row 3.
      col.rows.resize(col.lines.size());
      col.rows.back() = r;
      continue;
    }
    const std::string label = printable(groups[static_cast<std::size_t>(r)].Label);
    const Style gs = groupStyle(groups[static_cast<std::size_t>(r)].Label);
    // A group's style may have no colour of its own. Its cursor row then uses SelStyle with or
    // without focus, while a coloured group turns its colour into the background when focused and
    // keeps it as text colour otherwise.
    const bool coloured = gs.HasForeground();
    if (r == cur) {
      std::string text = fit(" ▸ " + label, w);
      if (!coloured) {
        col.add(SelStyle.Render(text), r);
      } else if (focused) {
        col.add(Style().Bold().Foreground(BgDark).Background(gs.GetForeground()).Render(text), r);
      } else {
        col.add(gs.Render(text), r);
      }
    } else {
      // Three spaces stand in for " ▸ ", so a label does not shift when the cursor reaches it.
      std::string text = fit("   " + label, w);
      col.add(coloured ? gs.Render(text) : NormStyle.Render(text), r);
    }
  }
  return col;
}

std::vector<std::string> tabsColumnLines(const Model& m, int w, int listH) {
  return tabsColumn(m, w, listH).lines;
}

ColumnLines wsListColumn(const Model& m, const std::vector<workspace::Workspace>& svcs, int w,
                         int listH) {
  const auto n = static_cast<std::int64_t>(svcs.size());
  // Measured over the whole list, not just the visible window, so the prompts stay aligned and do
  // not jump while scrolling.
  int maxTitleW = 0;
  for (const auto& ws : svcs) maxTitleW = std::max(maxTitleW, stringWidth(printable(ws.Title)));

  ColumnLines col;
  Window win = viewport(m.cursor, n, listH);
  for (std::int64_t i = win.start; i < win.end; ++i) {
    const auto& ws = svcs[static_cast<std::size_t>(i)];
    const bool isCur = i == m.cursor;
    // The tick is looked up by ws.Index, while the cursor is compared with the list position `i`;
    // the two numbers are not interchangeable.
    const bool picked = m.selected.contains(ws.Index);
    const std::string num = fmt::format("{:02d}", ws.N);
    const std::string text =
        padRightByWidth(printable(ws.Title), maxTitleW) + "  " + printable(ws.Prompt);

    std::string prefix =
        std::string(isCur ? "▸" : " ") + " " + (picked ? "✓" : " ") + " " + num + " ";
    // With a two-digit number the prefix takes 7 cells, so w = 40 leaves 33 for the text. At w =
    // 12 the floor gives 10 instead of 5, and `fit` then cuts the 17 cells down to 12.
    int remainW = std::max(10, w - stringWidth(prefix));
    std::string cut = truncateByWidth(text, remainW);
    if (isCur) {
      std::string row = fit(prefix + cut, w);
      // The cursor's row is plain text under a single style. Styled pieces inside it would end the
      // selection's background partway through.
      col.add(m.wsFocus == WorkspaceFocus::Workspaces ? SelStyle.Render(row) : Style().Bold().Foreground(Accent).Render(row),
              i);
      continue;
    }
    // Repeats the prefix with the tick and number styled on their own. It must keep the same cells
    // as `prefix`, or rows would shift sideways as the cursor passes.
    std::string styled = std::string("  ") + (picked ? MarkStyle.Render("✓") : " ") + " " +
                         NumStyle.Render(num) + " " + cut;
    col.add(NormStyle.Render(fit(styled, w)), i);
  }
  return col;
}

std::vector<std::string> wsListLines(const Model& m, const workspace::Group& group,
                                     const std::vector<workspace::Workspace>& svcs, int w,
                                     int listH) {
  (void)group;  // every row belongs to it; the panel title shows its label
  return wsListColumn(m, svcs, w, listH).lines;
}

std::vector<std::string> wsDetailLines(const Model& m,
                                       const std::vector<workspace::Workspace>& svcs, int w,
                                       int listH) {
  // Catches an empty list as well as a cursor left outside it, before the cursor is used as an
  // index.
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
  // Values are styled before `fit` cuts the line, so that cut has to count visible cells, not
  // bytes. The key is padded to 6, the length of "deploy", so each value starts after 2 + 6 + 1 =
  // 9 cells.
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
  // Display text only; nothing is started here.
  lines.push_back(Style().Italic().Foreground(Accent).Render(
      fit(std::string("  $ ") + (workspace::isWindows ? "wt" : "bash") + " → CC @" + title, w)));
  lines.push_back(Style().Foreground(Dim).Render(fit("  [Enter]start  [Space]multi", w)));
  // Lines are dropped from the bottom: of the ten, listH = 8 loses the command and the key hints.
  // The clamp keeps a negative height from becoming a huge size.
  if (static_cast<int>(lines.size()) > listH)
    lines.resize(static_cast<std::size_t>(std::max(0, listH)));
  return lines;
}

// An active group out of range yields an empty list, which workspaceBody treats just like a group
// without workspaces.
std::vector<workspace::Workspace> shownWorkspaces(const Model& m) {
  const auto& groups = workspace::Groups;
  if (m.activeGroup < 0 || m.activeGroup >= static_cast<std::int64_t>(groups.size())) return {};
  return workspace::WorkspacesByGroup(groups[static_cast<std::size_t>(m.activeGroup)].Label);
}

std::optional<Body> workspaceBody(const Model& m) {
  const std::vector<workspace::Workspace> svcs = shownWorkspaces(m);
  if (svcs.empty()) return std::nullopt;
  // Needs no range check of its own: a non-empty list means shownWorkspaces already found
  // activeGroup in range.
  const workspace::Group& group = workspace::Groups[static_cast<std::size_t>(m.activeGroup)];

  const BodyLayout layout = workspaceLayout(m.width, bodyRows(m));
  const auto& [tabsBox, listBox, detailBox] = layout.boxes;
  // The detail column gets the content width unclamped, as it always has;
  // its lines treat a width below zero as zero.
  ColumnLines detail;
  // These lines carry no row, unlike those of the two lists, because they do not stand for entries
  // to pick.
  for (auto& line : wsDetailLines(m, svcs, detailBox.width - 2, layout.listH))
    detail.add(std::move(line), std::nullopt);

  Body body;
  // The border in Accent follows wsFocus; the detail panel cannot take the focus and keeps the
  // quiet colour.
  body.panels = {
      BodyPanel{tabsBox, "tabs", tabsColumn(m, tabsBox.width - 2, layout.listH),
                m.wsFocus == WorkspaceFocus::Groups ? Accent : BgPanel, ListColumn::GroupTabs},
      BodyPanel{listBox, printable(group.Label),
                wsListColumn(m, svcs, listBox.width - 2, layout.listH),
                m.wsFocus == WorkspaceFocus::Workspaces ? Accent : BgPanel, ListColumn::Workspaces},
      BodyPanel{detailBox, "detail", std::move(detail), BgPanel, std::nullopt},
  };
  // Reads the finished panels, so it has to come after they are filled.
  body.maxRows = bodyMaxRows(body.panels, layout.listH);
  return body;
}

std::string renderWorkspace(const Model& m) {
  if (auto body = workspaceBody(m)) return drawBody(*body);
  return SubtitleStyle.Render("  empty");
}

}  // namespace korvel::app
