#include <gtest/gtest.h>

#include "app/layout.h"
#include "app/render.h"
#include "style/palette.h"
#include "view_fixture.h"

namespace korvel::app {
namespace {

using namespace korvel::style;
using namespace viewtest;

// Four groups (CORE, LAB, MISC without a colour, TOOLS); LAB holds three
// workspaces numbered 7, 42 and 123, the second with every detail field.
class WorkspaceView : public ::testing::Test {
 protected:
  WorkspaceView() : cat_(groups(), workspaces()) {
    m.activeGroup = 1;  // LAB
    m.wsTabCur = 1;
    m.wsFocus = WorkspaceFocus::Workspaces;
    m.cursor = 1;
    m.width = 80;
    m.height = 24;
  }

  static std::vector<workspace::Group> groups() {
    return {{"CORE", ""}, {"LAB", ""}, {"MISC", ""}, {"TOOLS", ""}};
  }
  static std::vector<workspace::Workspace> workspaces() {
    auto gz = ws(42, "工作", "second", "LAB");
    gz.Dir = "/w/gz";
    gz.Tech = "rust";
    gz.Deploy = "docker";
    return {ws(5, "core-svc", "p", "CORE"), ws(7, "ab", "first prompt", "LAB"), gz,
            ws(123, "xyz", "third", "LAB")};
  }
  std::vector<workspace::Workspace> lab() const { return workspace::WorkspacesByGroup("LAB"); }

  Catalogue cat_;
  Model m;
};

// The detail's launch line: Windows opens a Windows Terminal tab, elsewhere
// the launch runs in bash.
std::string launchLine(const std::string& title) {
  return std::string("  $ ") + (workspace::isWindows ? "wt" : "bash") + " → CC @" + title;
}

// The three columns joined the way the body joins its panels.
std::vector<std::string> joinColumns(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b,
                                     const std::vector<std::string>& c) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a[i] + " " + b[i] + " " + c[i]);
  return out;
}

TEST_F(WorkspaceView, Body80x24MatchesTheLayout) {
  std::vector<std::string> tabs = {
      "╭────────────╮", "│tabs        │", "│   CORE     │", "│ ▸ LAB      │", "│   MISC     │",
      "│   TOOLS    │", "│ ─────────  │", "│   历史对话 │", "│            │", "│            │",
      "│            │", "│            │", "╰────────────╯",
  };
  const std::string blank30 = "│" + std::string(30, ' ') + "│";
  std::vector<std::string> list = {
      "╭" + repeatText("─", 30) + "╮",
      "│LAB                           │",
      "│    07 ab    first prompt     │",
      "│▸   42 工作  second           │",
      "│    123 xyz   third           │",
      blank30,
      blank30,
      blank30,
      blank30,
      blank30,
      blank30,
      blank30,
      "╰" + repeatText("─", 30) + "╯",
  };
  std::vector<std::string> detail = {
      "╭" + repeatText("─", 24) + "╮",
      "│detail                  │",
      "│ 工作                   │",
      "│" + repeatText("─", 24) + "│",
      "│  dir    /w/gz          │",
      "│  no     42 · LAB       │",
      "│  desc   second         │",
      "│  tech   rust           │",
      "│  deploy docker         │",
      "│" + repeatText("─", 24) + "│",
      "│" + fitWidth(launchLine("工作"), 24) + "│",
      "│  [Enter]start  [Space]m│",
      "╰" + repeatText("─", 24) + "╯",
  };
  // The panels fill the body (24 rows less the tab bar, its rule, the status
  // and help lines): blank rows down to the bottom borders.
  for (auto* panel : {&tabs, &list, &detail}) {
    const std::string bottom = panel->back();
    panel->pop_back();
    const std::string blank = "│" + std::string(static_cast<std::size_t>(stringWidth(bottom) - 2), ' ') + "│";
    while (panel->size() < 19u) panel->push_back(blank);
    panel->push_back(bottom);
  }
  auto got = plainLines(renderWorkspace(m));
  EXPECT_EQ(got, joinColumns(tabs, list, detail));
  for (const auto& line : got) EXPECT_EQ(stringWidth(line), 74);  // width - 6
}

TEST_F(WorkspaceView, ColumnLineCountsAndListH) {
  const int listH = 16;  // 24 - 8
  EXPECT_EQ(tabsColumnLines(m, 12, listH).size(), 6u);
  EXPECT_EQ(wsListLines(m, workspace::Groups[1], lab(), 30, listH).size(), 3u);
  EXPECT_EQ(wsDetailLines(m, lab(), 24, listH).size(), 10u);
  for (const auto& l : tabsColumnLines(m, 12, listH)) EXPECT_EQ(stringWidth(l), 12);
  for (const auto& l : wsListLines(m, workspace::Groups[1], lab(), 30, listH)) {
    EXPECT_EQ(stringWidth(l), 30);
  }
  for (const auto& l : wsDetailLines(m, lab(), 24, listH)) EXPECT_EQ(stringWidth(l), 24);
}

TEST_F(WorkspaceView, PanelWidthsAt120x40) {
  m.width = 120;
  m.height = 40;
  auto got = plainLines(renderWorkspace(m));
  ASSERT_EQ(got.size(), 36u);  // the whole body: 40 rows less four
  EXPECT_EQ(got[0], "╭" + repeatText("─", 18) + "╮ ╭" + repeatText("─", 48) + "╮ ╭" +
                        repeatText("─", 40) + "╮");
  for (const auto& line : got) EXPECT_EQ(stringWidth(line), 114);
  // The list shows its whole text at this width.
  EXPECT_EQ(got[3].substr(got[3].find("│▸")),
            "│▸   42 工作  second" + std::string(29, ' ') + "│ │" + repeatText("─", 40) + "│");
}

TEST_F(WorkspaceView, PanelWidthsAt100Columns) {
  m.width = 100;
  auto got = plainLines(renderWorkspace(m));
  EXPECT_EQ(got[0], "╭" + repeatText("─", 14) + "╮ ╭" + repeatText("─", 39) + "╮ ╭" +
                        repeatText("─", 33) + "╮");
}

TEST_F(WorkspaceView, BorderColourFollowsTheFocus) {
  auto topLine = [&] { return splitLines(renderWorkspace(m))[0]; };
  auto top = [](std::string_view colour, int inner) {
    return Style().Foreground(colour).Render("╭" + repeatText("─", inner) + "╮");
  };
  m.wsFocus = WorkspaceFocus::Workspaces;
  EXPECT_EQ(topLine(), top(BgPanel, 12) + " " + top(Accent, 30) + " " + top(BgPanel, 24));
  m.wsFocus = WorkspaceFocus::Groups;
  EXPECT_EQ(topLine(), top(Accent, 12) + " " + top(BgPanel, 30) + " " + top(BgPanel, 24));
}

TEST_F(WorkspaceView, ListRowStyles) {
  m.selected.insert(workspace::AllWorkspaces[1].Index);  // #7, not the cursor row
  m.selected.insert(workspace::AllWorkspaces[2].Index);  // #42, the cursor row
  auto rows = wsListLines(m, workspace::Groups[1], lab(), 30, 16);
  ASSERT_EQ(rows.size(), 3u);
  const std::string cur = fitWidth("▸ ✓ 42 工作  second", 30);
  EXPECT_EQ(rows[1], SelStyle.Render(cur));  // the mark takes the row's own style
  EXPECT_EQ(rows[0], NormStyle.Render("  " + MarkStyle.Render("✓") + " " + NumStyle.Render("07") +
                                      " ab    first prompt     "));
  EXPECT_EQ(rows[2], NormStyle.Render("    " + NumStyle.Render("123") + " xyz   third           "));

  m.wsFocus = WorkspaceFocus::Groups;
  rows = wsListLines(m, workspace::Groups[1], lab(), 30, 16);
  EXPECT_EQ(rows[1], Style().Bold().Foreground(Accent).Render(cur));
}

TEST_F(WorkspaceView, TabsColumnStyles) {
  const int w = 12;
  // Focused, cursor on a coloured group: dark text on the group colour.
  m.wsFocus = WorkspaceFocus::Groups;
  auto rows = tabsColumnLines(m, w, 16);
  EXPECT_EQ(rows[1], Style().Bold().Foreground(BgDark).Background(Success).Render(" ▸ LAB      "));
  EXPECT_EQ(rows[0], Style().Bold().Foreground(Red).Render("   CORE     "));
  EXPECT_EQ(rows[2], NormStyle.Render("   MISC     "));  // no colour
  EXPECT_EQ(rows[3], Style().Bold().Foreground(Warning).Render("   TOOLS    "));
  EXPECT_EQ(rows[5], Style().Foreground(Dim).Render("   历史对话 "));

  // Unfocused: bold in the group colour without a background.
  m.wsFocus = WorkspaceFocus::Workspaces;
  rows = tabsColumnLines(m, w, 16);
  EXPECT_EQ(rows[1], Style().Bold().Foreground(Success).Render(" ▸ LAB      "));

  // A group without a colour draws its cursor row in SelStyle in both states.
  m.wsTabCur = 2;
  for (const WorkspaceFocus focus : {WorkspaceFocus::Groups, WorkspaceFocus::Workspaces}) {
    m.wsFocus = focus;
    rows = tabsColumnLines(m, w, 16);
    EXPECT_EQ(rows[2], SelStyle.Render(" ▸ MISC     ")) << static_cast<int>(focus);
  }
}

TEST_F(WorkspaceView, HistoryEntryOfTheTabsColumn) {
  m.wsTabCur = std::nullopt;  // the history entry
  m.wsFocus = WorkspaceFocus::Groups;
  auto rows = tabsColumnLines(m, 12, 16);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[4], Style().Foreground(BgPanel).Render(" ─────────  "));
  EXPECT_EQ(rows[5], SelStyle.Render(" → 历史对话 "));
  m.wsFocus = WorkspaceFocus::Workspaces;
  rows = tabsColumnLines(m, 12, 16);
  EXPECT_EQ(rows[5], Style().Bold().Foreground("#7dcfff").Render(" → 历史对话 "));
}

TEST(WorkspaceViewLayout, TabsColumnOneLineTallerWithListHMinusOneGroups) {
  // 24 rows: listH 16, so 15 groups and the history entry fill the viewport.
  std::vector<workspace::Group> groups;
  for (int i = 0; i < 15; ++i) groups.push_back({"G" + std::to_string(i), ""});
  Catalogue cat(groups, {ws(1, "one", "p", "G0")});
  Model m;
  m.width = 80;
  m.height = 24;
  m.wsFocus = WorkspaceFocus::Workspaces;
  EXPECT_EQ(tabsColumnLines(m, 12, 16).size(), 17u);
  auto body = plainLines(renderWorkspace(m));
  // Every panel: 17 rows + title + 2 borders, the whole body.
  ASSERT_EQ(body.size(), 20u);
  EXPECT_EQ(body[19].rfind("╰", 0), 0u) << body[19];
  EXPECT_NE(body[19].find("╯ ╰"), std::string::npos) << body[19];
}

TEST(WorkspaceViewLayout, ScrollingTabsAndList) {
  std::vector<workspace::Group> groups;
  for (int i = 0; i < 20; ++i) groups.push_back({"G" + std::to_string(i), ""});
  std::vector<workspace::Workspace> all;
  for (int i = 0; i < 30; ++i) all.push_back(ws(i, "t" + std::to_string(i), "p", "G0"));
  Catalogue cat(groups, all);
  Model m;
  m.wsTabCur = 10;
  m.cursor = 29;
  // Tabs: 21 rows in 8; the cursor row 10 sits in the middle (rows 6..13).
  auto tabs = stripAll(tabsColumnLines(m, 12, 8));
  ASSERT_EQ(tabs.size(), 8u);
  EXPECT_EQ(tabs.front(), "   G6       ");
  EXPECT_EQ(tabs[4], " ▸ G10      ");
  auto list =
      stripAll(wsListLines(m, workspace::Groups[0], workspace::WorkspacesByGroup("G0"), 30, 8));
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list.front().substr(0, 10), "    22 t22");
  EXPECT_EQ(list.back(), fitWidth("▸   29 t29  p", 30));
  // The history entry at the end of the tabs column takes two lines.
  m.wsTabCur = std::nullopt;
  tabs = stripAll(tabsColumnLines(m, 12, 8));
  ASSERT_EQ(tabs.size(), 9u);
  EXPECT_EQ(tabs.back(), " → 历史对话 ");
}

TEST_F(WorkspaceView, TitlesAlignPromptsAndNumbersPad) {
  auto rows = stripAll(wsListLines(m, workspace::Groups[1], lab(), 30, 16));
  // "ab" (2 cells) gets two more blanks than "工作" (4 cells): prompts align.
  EXPECT_EQ(rows[0].find("first"), 13u);
  EXPECT_EQ(stringWidth(rows[1].substr(0, rows[1].find("second"))), 13);
  EXPECT_EQ(rows[2].substr(0, 8), "    123 ");
}

TEST_F(WorkspaceView, ListTextCutToRemainingWidth) {
  // At content width 12: the prefix takes 7 cells, the text is cut to at
  // least 10 and the row to 12.
  auto rows = stripAll(wsListLines(m, workspace::Groups[1], lab(), 12, 16));
  EXPECT_EQ(rows[0], "    07 ab   ");
  for (const auto& r : rows) EXPECT_EQ(stringWidth(r), 12);
}

TEST_F(WorkspaceView, DetailNoRowAndEmptyValues) {
  m.activeGroup = 0;  // CORE: #5 core-svc with no tech or deploy
  m.cursor = 0;
  auto rows = wsDetailLines(m, workspace::WorkspacesByGroup("CORE"), 24, 16);
  EXPECT_EQ(rows[3], NormStyle.Render("  no     " + NumStyle.Render("05 · CORE") + "      "));
  EXPECT_EQ(stripAnsi(rows[5]), "  tech                  ");
  EXPECT_EQ(stripAnsi(rows[6]), "  deploy                ");
  EXPECT_EQ(rows[0], DetailTitle.Render(" core-svc               "));
  EXPECT_EQ(rows[8],
            Style().Italic().Foreground(Accent).Render(fitWidth(launchLine("core-svc"), 24)));
}

TEST_F(WorkspaceView, DetailValuesWithLineBreaksStayOnOneLine) {
  workspace::AllWorkspaces[2].Prompt = "two\nlines";
  workspace::AllWorkspaces[2].Tech = "a\r\nb";
  auto rows = stripAll(wsDetailLines(m, lab(), 24, 16));
  EXPECT_EQ(rows[4], "  desc   twolines       ");
  EXPECT_EQ(rows[5], "  tech   ab             ");
  // The list row as well: a line break would split the panel's line.
  auto list = stripAll(wsListLines(m, workspace::Groups[1], lab(), 30, 16));
  EXPECT_EQ(list[1], "▸   42 工作  twolines         ");
}

TEST_F(WorkspaceView, DetailKeepsFirstListHLines) {
  auto lines = wsDetailLines(m, lab(), 24, 7);  // a terminal 15 lines high
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(stripAnsi(lines[6]), "  deploy docker         ");
  // The body is the terminal less four lines, whatever the panels hold.
  m.height = 30;
  EXPECT_EQ(plainLines(renderWorkspace(m)).size(), 26u);
  m.height = 15;
  EXPECT_EQ(plainLines(renderWorkspace(m)).size(), 11u);  // listH 8: 8 rows + 3
}

TEST_F(WorkspaceView, CursorBeyondListAndEmptyGroup) {
  m.cursor = 3;
  auto lines = wsDetailLines(m, lab(), 24, 16);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], Style().Foreground(Dim).Render(" ← select to view       "));

  m.activeGroup = 2;  // MISC has no workspaces
  EXPECT_EQ(renderWorkspace(m), SubtitleStyle.Render("  empty"));
}

TEST_F(WorkspaceView, NarrowTerminals) {
  // Under 54 columns the detail content is empty and its panel shrinks to
  // its title; the other panels keep their minimum widths.
  m.width = 40;
  auto body = plainLines(renderWorkspace(m));
  ASSERT_EQ(body.size(), 20u);
  EXPECT_EQ(body[0], "╭" + repeatText("─", 12) + "╮ ╭" + repeatText("─", 28) + "╮ ╭──────╮");
  EXPECT_EQ(body[1].substr(body[1].rfind("│d")), "│detail│");
  // 57 columns: "detail" is wider than the 3 cells of content and wraps.
  m.width = 57;
  // Its extra title line comes out of the lists: the body keeps its height.
  body = plainLines(renderWorkspace(m));
  ASSERT_EQ(body.size(), 20u);
  EXPECT_EQ(body[1].substr(body[1].rfind("│de")), "│det│");
  EXPECT_EQ(body[2].substr(body[2].rfind("│ai")), "│ail│");
}

TEST_F(WorkspaceView, LongGroupLabelMakesItsPanelTaller) {
  workspace::Groups[1].Label = std::string(35, 'L');
  for (auto& w : workspace::AllWorkspaces) {
    if (w.Group == "LAB") w.Group = workspace::Groups[1].Label;
  }
  auto body = plainLines(renderWorkspace(m));
  ASSERT_EQ(body.size(), 20u);  // the body's height: the lists give up a row
  EXPECT_NE(body[1].find("│ │" + std::string(30, 'L') + "│ │detail"), std::string::npos);
  EXPECT_NE(body[2].find("│ │LLLLL" + std::string(25, ' ') + "│ │ 工作"), std::string::npos);
  EXPECT_EQ(body[19].substr(0, 15), std::string(15, ' '));  // the tabs panel ended a line earlier
}

}  // namespace
}  // namespace korvel::app
