// The mouse on both tabs at two terminal sizes. Every position clicked is
// found in the drawn frame (by the text shown there), so a hit-test that
// disagrees with the drawing about a panel, a title or a scrolled list fails.
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/layout.h"
#include "app/mouse.h"
#include "app/render.h"
#include "launch_fixture.h"
#include "model_fixture.h"
#include "platform/utf8.h"
#include "view_fixture.h"

namespace korvel::app {
namespace {

using testing::makeProject;
using testing::SessionDraft;
using viewtest::plainLines;

// Panel widths (border included) of the workspace tab and of the history tab.
struct Size {
  int width, height;
  int wsTabsW, wsListW;
  int histDirW, histSessW;
};
constexpr Size kSizes[] = {{80, 24, 14, 32, 18, 28}, {120, 40, 20, 50, 22, 44}};

std::ostream& operator<<(std::ostream& os, const Size& s) {
  return os << s.width << "x" << s.height;
}

struct Cell {
  int x, y;
};

// What a mouse event may change, compared whole.
struct State {
  Tab tab;
  std::int64_t activeGroup, cursor;
  WorkspaceFocus wsFocus;
  std::optional<std::int64_t> wsTabCur;
  std::string inputBuf;
  std::int64_t dirCursor, sessCursor;
  HistoryFocus focusPanel;
  std::string launched, pendingCmd;
  std::size_t selected;

  explicit State(const Model& m)
      : tab(m.tab),
        activeGroup(m.activeGroup),
        cursor(m.cursor),
        wsFocus(m.wsFocus),
        wsTabCur(m.wsTabCur),
        inputBuf(m.inputBuf),
        dirCursor(m.history.DirCursor),
        sessCursor(m.history.SessCursor),
        focusPanel(m.history.FocusPanel),
        launched(m.launched.text),
        pendingCmd(m.pendingCmd),
        selected(m.selected.size()) {}
  bool operator==(const State&) const = default;
};

std::ostream& operator<<(std::ostream& os, const State& s) {
  return os << "{tab " << (s.tab == Tab::History ? "history" : "workspace") << " group " << s.activeGroup << " cursor " << s.cursor << " wsFocus " << static_cast<int>(s.wsFocus)
            << " wsTabCur " << (s.wsTabCur ? std::to_string(*s.wsTabCur) : "history") << " buf '" << s.inputBuf << "' dir " << s.dirCursor
            << " sess " << s.sessCursor << " focus " << static_cast<int>(s.focusPanel) << " launched '" << s.launched
            << "' pending '" << s.pendingCmd << "' selected " << s.selected << "}";
}

// The tabs column's row `row` as `wsTabCur`: rows 0..2 are the groups, 3
// the history entry.
std::optional<std::int64_t> tabsEntryOf(std::int64_t row) {
  return row < 3 ? std::optional<std::int64_t>(row) : std::nullopt;
}

tui::MouseMsg press(Cell c) { return {c.x, c.y, 1, tui::MouseAction::Press}; }
tui::MouseMsg wheel(Cell c, tui::MouseAction a) {
  return {c.x, c.y, a == tui::MouseAction::WheelUp ? 4 : 5, a};
}

// Groups BIG (50 workspaces w00..w49, so the list scrolls), SMALL (s0, s1)
// and MID (five); G = 3. History: project alpha with 45 short sessions and
// one whose title wraps, beta with two, gamma with none.
class Mouse : public ::testing::Test {
 protected:
  Mouse() : cat_({{"BIG", ""}, {"SMALL", ""}, {"MID", ""}}, workspaces()) {}

  static std::vector<workspace::Workspace> workspaces() {
    std::vector<workspace::Workspace> all;
    for (int i = 0; i < 50; ++i) all.push_back(viewtest::ws(100 + i, label("w", i), "p", "BIG"));
    all.push_back(viewtest::ws(300, "s0", "p", "SMALL"));
    all.push_back(viewtest::ws(301, "s1", "p", "SMALL"));
    for (int i = 0; i < 5; ++i) all.push_back(viewtest::ws(400 + i, label("m", i), "p", "MID"));
    return all;
  }
  static std::string label(const char* prefix, int i) {
    return std::string(prefix) + (i < 10 ? "0" : "") + std::to_string(i);
  }

  static constexpr const char* kLongTitle = "LONGTITLE-abcdefghijklmnopqrstuvwxyz0123456789";
  // Position of the long session in alpha.
  static constexpr std::int64_t kLongRow = 20;

  Model workspaceTab(const Size& s) {
    Model m = NewModel();
    m.Update(tui::WindowSizeMsg{s.width, s.height});
    m.tab = Tab::Workspace;
    m.activeGroup = 0;
    m.wsTabCur = 0;
    m.wsFocus = WorkspaceFocus::Workspaces;
    m.history.Loaded = true;  // so "2" starts no scan
    return m;
  }

  Model historyTab(const Size& s) {
    Model m = NewModel();
    m.Update(tui::WindowSizeMsg{s.width, s.height});
    std::vector<SessionDraft> alpha;
    for (int i = 0; i < 45; ++i) {
      if (i == kLongRow) alpha.push_back(SessionDraft("long").first(kLongTitle));
      alpha.push_back(SessionDraft(label("a", i).c_str()).first(label("t", i)));
    }
    m.history.Projects = {makeProject("/w/alpha", alpha),
                          makeProject("/w/beta", {SessionDraft("b0").first("bee0"),
                                                  SessionDraft("b1").first("bee1")}),
                          makeProject("/w/gamma", {})};
    m.history.Loaded = true;
    m.history.Favorites.emplace();
    return m;
  }

  // The plain lines of the frame the model draws now.
  static std::vector<std::string> screen(Model& m) { return plainLines(render(m)); }

  // The cell where `text` starts in the frame, looking only at columns from
  // `fromX` to `toX` (exclusive) and rows from `fromY` on.
  static std::optional<Cell> find(Model& m, const std::string& text, int fromX = 0,
                                  int toX = 1 << 20, int fromY = 0) {
    const auto lines = screen(m);
    for (int y = fromY; y < static_cast<int>(lines.size()); ++y) {
      const std::string& line = lines[static_cast<std::size_t>(y)];
      for (std::size_t at = line.find(text); at != std::string::npos;
           at = line.find(text, at + 1)) {
        const int x = stringWidth(std::string_view(line).substr(0, at));
        if (x >= fromX && x + stringWidth(text) <= toX) return Cell{x, y};
      }
    }
    return std::nullopt;
  }

  // The `n` cells of `line` from cell `x` on (each character whole).
  static std::string cellsAt(const std::string& line, int x, int n) {
    std::string out;
    int col = 0;
    for (std::size_t i = 0; i < line.size();) {
      const std::size_t begin = i;
      const int w = runeWidth(utf8::decode(line, i));
      if (col >= x && col + w <= x + n) out.append(line, begin, i - begin);
      col += w;
    }
    return out;
  }

  // Sends `msg` through Update; a mouse event never yields a command here.
  static void send(Model& m, const tui::MouseMsg& msg) {
    EXPECT_FALSE(m.Update(msg)) << "a command from the mouse";
    render(m);  // the frame after the event, as the loop draws it
  }

  viewtest::Catalogue cat_;
  testing::NoTmux noTmux_;
  testing::ForcedLaunchMode mode_{LaunchMode::WindowsTerminal};
  testing::StartRecorder starts_;
};

TEST_F(Mouse, TabLabelsSwitchTabsAsTheNumberKeysDo) {
  for (const Size& s : kSizes) {
    for (bool fromHistory : {false, true}) {
      for (const char* label : {"工作空间", "历史对话"}) {
        Model m = fromHistory ? historyTab(s) : workspaceTab(s);
        m.cursor = 2;
        // Digits typed would take "1" and "2" as theirs; a click switches
        // tabs whatever is typed, so the keys are compared with none.
        m.wsTabCur = 1;
        Model byKey = m;
        const bool wantHistory = std::string(label) == "历史对话";
        EXPECT_FALSE(byKey.Update(tui::KeyMsg{wantHistory ? "2" : "1"}));
        auto at = find(m, label, 0, s.width, 0);
        ASSERT_TRUE(at && at->y == 0) << s << " " << label;
        send(m, press(*at));
        EXPECT_EQ(State(m), State(byKey)) << s << " " << label;
        EXPECT_EQ(m.IsHistoryTab(), wantHistory) << s << " " << label;
        // The label's blanks and its number belong to it too.
        Model again = fromHistory ? historyTab(s) : workspaceTab(s);
        send(again, press({at->x - 2, 0}));
        EXPECT_EQ(again.IsHistoryTab(), wantHistory) << s << " " << label << " number";
      }
    }
  }
  EXPECT_TRUE(starts_.requests().empty());
}

// A click on every row shown in every list puts that list's cursor there and
// focuses the list; the row is found by its text in the frame.
TEST_F(Mouse, AClickOnAnyShownRowSelectsItAndFocusesItsList) {
  struct Case {
    const char* name;
    bool history;
    std::int64_t startCursor;  // where the clicked list's cursor starts
    int panel;                 // 0 the left list, 1 the middle list
    std::vector<std::pair<std::string, std::int64_t>> rows;  // text shown, row
  };
  std::vector<std::pair<std::string, std::int64_t>> bigRows, alphaRows;
  for (int i = 0; i < 50; ++i) bigRows.emplace_back(label("w", i) + "  p", i);
  for (int i = 0, row = 0; i < 45; ++i, ++row) {
    if (i == kLongRow) alphaRows.emplace_back("LONGTITLE-", row++);
    alphaRows.emplace_back(label("t", i), row);
  }
  const std::vector<Case> cases = {
      {"groups", false, 0, 0, {{"BIG", 0}, {"SMALL", 1}, {"MID", 2}, {"历史对话", 3}}},
      {"workspaces near the top", false, 0, 1, bigRows},
      {"workspaces scrolled", false, 30, 1, bigRows},
      {"workspaces at the end", false, 49, 1, bigRows},
      {"dirs",
       true,
       0,
       0,
       {{"全部", 0}, {"最近", 1}, {"收藏", 2}, {"alpha", 3}, {"beta", 4}, {"gamma", 5},
        {"工作空间", 6}}},
      {"sessions near the top", true, 0, 1, alphaRows},
      {"sessions scrolled", true, 25, 1, alphaRows},
      {"sessions at the end", true, 45, 1, alphaRows},
  };
  for (const Size& s : kSizes) {
    for (const auto& c : cases) {
      int shown = 0;
      for (const auto& [text, row] : c.rows) {
        Model m = c.history ? historyTab(s) : workspaceTab(s);
        // The other list has the focus; the clicked list's cursor is elsewhere.
        if (c.history) {
          m.history.DirCursor = c.panel == 1 ? 3 : 4;  // alpha's sessions
          m.history.FocusPanel = c.panel == 1 ? HistoryFocus::Dirs : HistoryFocus::Sessions;
          if (c.panel == 1) m.history.SessCursor = c.startCursor;
        } else {
          m.wsFocus = c.panel == 1 ? WorkspaceFocus::Groups : WorkspaceFocus::Workspaces;
          m.cursor = c.panel == 1 ? c.startCursor : 0;
        }
        const int fromX = c.panel == 0 ? 0 : (c.history ? s.histDirW : s.wsTabsW) + 1;
        const int toX = fromX + (c.panel == 0 ? (c.history ? s.histDirW : s.wsTabsW)
                                              : (c.history ? s.histSessW : s.wsListW));
        auto at = find(m, text, fromX, toX, kBodyTop + 2);
        if (!at) continue;  // scrolled out of the window
        ++shown;
        Model expected = m;
        if (c.history && c.panel == 0) {
          expected.history.FocusPanel = HistoryFocus::Dirs;
          if (row != expected.history.DirCursor) expected.history.SessCursor = 0;
          expected.history.DirCursor = row;
        } else if (c.history) {
          expected.history.FocusPanel = HistoryFocus::Sessions;
          expected.history.SessCursor = row;
        } else if (c.panel == 0) {
          expected.wsFocus = WorkspaceFocus::Groups;
          if (tabsEntryOf(row) != expected.wsTabCur) {
            expected.wsTabCur = tabsEntryOf(row);
            if (row < 3) expected.activeGroup = row;
            expected.cursor = 0;
          }
        } else {
          expected.wsFocus = WorkspaceFocus::Workspaces;
          expected.cursor = row;
        }
        send(m, press(*at));
        EXPECT_EQ(State(m), State(expected)) << s << " " << c.name << " row " << row;
        EXPECT_EQ(m.IsHistoryTab(), c.history) << s << " " << c.name << " row " << row;
      }
      EXPECT_GE(shown, std::min<int>(static_cast<int>(c.rows.size()), 6)) << s << " " << c.name;
    }
  }
  EXPECT_TRUE(starts_.requests().empty());
}

TEST_F(Mouse, AClickOnTheSecondLineOfAWrappedSessionSelectsThatSession) {
  for (const Size& s : kSizes) {
    Model m = historyTab(s);
    m.history.DirCursor = 3;
    m.history.SessCursor = kLongRow - 2;
    const int contentX = s.histDirW + 2;
    auto at = find(m, "LONGTITLE-", contentX, contentX + s.histSessW - 2);
    ASSERT_TRUE(at) << s;
    // The line below holds the rest of the title, after 17 blanks.
    const std::string below = screen(m)[static_cast<std::size_t>(at->y + 1)];
    EXPECT_EQ(cellsAt(below, contentX, 17), std::string(17, ' ')) << s << "\n" << below;
    EXPECT_NE(cellsAt(below, contentX + 17, 1), " ") << s << "\n" << below;
    send(m, press({contentX + 20, at->y + 1}));
    EXPECT_EQ(m.history.SessCursor, kLongRow) << s;
    EXPECT_EQ(m.history.FocusPanel, HistoryFocus::Sessions) << s;
  }
}

// A group label wider than its panel wraps the list's title onto two lines;
// the rows below still answer to clicks where they are drawn.
TEST_F(Mouse, AWrappedListTitleMovesTheRowsDown) {
  viewtest::Catalogue cat({{std::string(40, 'L'), ""}},
                          {viewtest::ws(1, "one", "p", std::string(40, 'L')),
                           viewtest::ws(2, "two", "p", std::string(40, 'L'))});
  Model m = workspaceTab(kSizes[0]);
  auto at = find(m, "two", kSizes[0].wsTabsW + 1);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->y, kBodyTop + 3 + 1);  // border, two title lines, row "one"
  send(m, press(*at));
  EXPECT_EQ(m.cursor, 1);
}

// Borders, titles, gaps, the detail panel, the separator, the status and help
// lines, the title of the tab bar and the blank lines below a short list:
// nothing changes, for any button.
TEST_F(Mouse, ClicksElsewhereDoNothing) {
  for (const Size& s : kSizes) {
    for (bool history : {false, true}) {
      Model m = history ? historyTab(s) : workspaceTab(s);
      if (history) {
        m.history.DirCursor = 4;  // beta: two sessions, shorter than the detail
        m.history.FocusPanel = HistoryFocus::Sessions;
        m.history.SessCursor = 1;
      } else {
        m.activeGroup = 1;  // SMALL: two workspaces, shorter than the detail
        m.wsTabCur = 1;
        m.cursor = 1;
      }
      const int leftW = history ? s.histDirW : s.wsTabsW;
      const int midW = history ? s.histSessW : s.wsListW;
      const int midX = leftW + 1, detailX = midX + midW + 1;
      const auto lines = screen(m);
      const int helpY = static_cast<int>(lines.size()) - 1;
      const int bottomY = helpY - 2;  // the body's last line: the bottom borders
      // name, cell, inside a list's panel (where the wheel scrolls that list)
      const std::vector<std::tuple<const char*, Cell, bool>> spots = {
          {"tab bar title", {2, 0}, false},
          {"tab bar separator", {history ? 23 : 21, 0}, false},
          {"right of the tab bar", {s.width - 2, 0}, false},
          {"separator line", {5, 1}, false},
          {"top border", {midX + 3, kBodyTop}, true},
          {"panel title", {midX + 2, kBodyTop + 1}, true},
          {"left border at a row", {midX, kBodyTop + 2}, true},
          {"right border at a row", {midX + midW - 1, kBodyTop + 2}, true},
          {"gap between panels", {leftW, kBodyTop + 2}, false},
          {"below the list's last row", {midX + 4, kBodyTop + 2 + 4}, true},
          {"bottom border", {midX + 4, bottomY}, true},
          {"detail first line", {detailX + 3, kBodyTop + 2}, false},
          {"detail content", {detailX + 3, kBodyTop + 5}, false},
          {"right of the panels", {s.width - 2, kBodyTop + 3}, false},
          {"status line", {3, helpY - 1}, false},
          {"help line", {3, helpY}, false},
          {"help line version", {s.width - 3, helpY}, false},
      };
      for (const auto& [name, cell, inList] : spots) {
        std::vector<tui::MouseMsg> msgs = {
            press(cell), tui::MouseMsg{cell.x, cell.y, 3, tui::MouseAction::Press},
            tui::MouseMsg{cell.x, cell.y, 1, tui::MouseAction::Release},
            tui::MouseMsg{cell.x, cell.y, 1, tui::MouseAction::Motion}};
        if (!inList) msgs.push_back(wheel(cell, tui::MouseAction::WheelDown));
        for (const tui::MouseMsg& msg : msgs) {
          Model after = m;
          send(after, msg);
          EXPECT_EQ(State(after), State(m))
              << s << (history ? " history " : " workspace ") << name << " button " << msg.button;
        }
      }
      // Other buttons and the release or drag over a row do nothing either.
      auto row = find(m, history ? "bee0" : "s0", midX, midX + midW);
      ASSERT_TRUE(row) << s;
      for (const tui::MouseMsg& msg :
           {tui::MouseMsg{row->x, row->y, 2, tui::MouseAction::Press},
            tui::MouseMsg{row->x, row->y, 3, tui::MouseAction::Press},
            tui::MouseMsg{row->x, row->y, 1, tui::MouseAction::Release},
            tui::MouseMsg{row->x, row->y, 1, tui::MouseAction::Motion}}) {
        Model after = m;
        send(after, msg);
        EXPECT_EQ(State(after), State(m)) << s << " button " << msg.button;
      }
    }
  }
}

// A click on the current row of the focused list, twice in a row, is no Enter:
// nothing starts and no status is shown.
TEST_F(Mouse, ADoubleClickLaunchesAndResumesNothing) {
  for (const Size& s : kSizes) {
    Model ws = workspaceTab(s);
    auto w = find(ws, "w00", s.wsTabsW + 1);
    ASSERT_TRUE(w) << s;
    Model hist = historyTab(s);
    hist.history.FocusPanel = HistoryFocus::Sessions;
    auto h = find(hist, "t00", s.histDirW + 1);
    ASSERT_TRUE(h) << s;
    for (auto [m, at] : {std::pair{&ws, *w}, std::pair{&hist, *h}}) {
      const State before(*m);
      send(*m, press(at));
      send(*m, {at.x, at.y, 1, tui::MouseAction::Release});
      send(*m, press(at));
      send(*m, {at.x, at.y, 1, tui::MouseAction::Release});
      EXPECT_EQ(State(*m), before) << s;
    }
  }
  EXPECT_TRUE(starts_.requests().empty());
}

// The wheel moves the cursor of the list under the pointer by three rows,
// stopping at either end, and leaves the focus where it was.
TEST_F(Mouse, TheWheelMovesTheListUnderThePointerNotTheFocusedOne) {
  struct Case {
    const char* name;
    bool history;
    int panel;  // 0 the left list, 1 the middle list
    tui::MouseAction action;
    std::int64_t from;
    std::int64_t to;
  };
  const Case cases[] = {
      {"groups down onto the history entry", false, 0, tui::MouseAction::WheelDown, 1, 3},
      {"groups up to the first", false, 0, tui::MouseAction::WheelUp, 2, 0},
      {"workspaces down", false, 1, tui::MouseAction::WheelDown, 10, 13},
      {"workspaces up", false, 1, tui::MouseAction::WheelUp, 10, 7},
      {"workspaces down at the end", false, 1, tui::MouseAction::WheelDown, 48, 49},
      {"workspaces up at the top", false, 1, tui::MouseAction::WheelUp, 1, 0},
      {"dirs down", true, 0, tui::MouseAction::WheelDown, 0, 3},
      {"dirs down at the end", true, 0, tui::MouseAction::WheelDown, 5, 6},
      {"dirs up", true, 0, tui::MouseAction::WheelUp, 5, 2},
      {"sessions down", true, 1, tui::MouseAction::WheelDown, 5, 8},
      {"sessions up at the top", true, 1, tui::MouseAction::WheelUp, 2, 0},
      {"sessions down at the end", true, 1, tui::MouseAction::WheelDown, 44, 45},
  };
  for (const Size& s : kSizes) {
    for (const auto& c : cases) {
      Model m = c.history ? historyTab(s) : workspaceTab(s);
      // The other list has the focus and a cursor off its first row.
      if (c.history) {
        m.history.FocusPanel = c.panel == 0 ? HistoryFocus::Sessions : HistoryFocus::Dirs;
        m.history.DirCursor = c.panel == 0 ? c.from : 3;
        m.history.SessCursor = c.panel == 1 ? c.from : 4;
      } else {
        m.wsFocus = c.panel == 0 ? WorkspaceFocus::Workspaces : WorkspaceFocus::Groups;
        m.wsTabCur = tabsEntryOf(c.panel == 0 ? c.from : 0);
        m.activeGroup = 0;
        m.cursor = c.panel == 1 ? c.from : 4;
      }
      const int leftW = c.history ? s.histDirW : s.wsTabsW;
      const int midW = c.history ? s.histSessW : s.wsListW;
      // Over the list's title, its border and one of its rows alike.
      const int x = c.panel == 0 ? 1 : leftW + 1 + midW / 2;
      for (int y : {kBodyTop, kBodyTop + 1, kBodyTop + 3}) {
        Model after = m;
        send(after, wheel({x, y}, c.action));
        Model expected = m;
        if (c.history && c.panel == 0) {
          expected.history.DirCursor = c.to;
          expected.history.SessCursor = 0;
        } else if (c.history) {
          expected.history.SessCursor = c.to;
        } else if (c.panel == 0) {
          expected.wsTabCur = tabsEntryOf(c.to);
          if (c.to < 3) expected.activeGroup = c.to;
          expected.cursor = 0;
        } else {
          expected.cursor = c.to;
        }
        EXPECT_EQ(State(after), State(expected)) << s << " " << c.name << " y " << y;
      }
    }
  }
}

// The cell positions come from the frame of the tab on show: before the first
// size is known, and while the body is a notice, only the tab bar answers.
TEST_F(Mouse, WithoutPanelsOnlyTheTabBarAnswers) {
  Model loading = NewModel();
  loading.tab = Tab::Workspace;
  send(loading, press({12, 0}));
  EXPECT_FALSE(loading.IsHistoryTab());

  const Size& s = kSizes[0];
  Model notLoaded = NewModel();
  notLoaded.Update(tui::WindowSizeMsg{s.width, s.height});
  for (int y = kBodyTop; y < s.height; ++y) send(notLoaded, press({4, y}));
  EXPECT_EQ(State(notLoaded), State(NewModel()));

  Model emptyGroup = workspaceTab(s);
  viewtest::Catalogue cat({{"NONE", ""}}, {});
  emptyGroup.wsFocus = WorkspaceFocus::Groups;
  for (int y = kBodyTop; y < s.height; ++y) send(emptyGroup, press({30, y}));
  EXPECT_EQ(emptyGroup.wsFocus, WorkspaceFocus::Groups);
  auto at = find(emptyGroup, "历史对话", 0, s.width, 0);
  ASSERT_TRUE(at);
  send(emptyGroup, press(*at));
  EXPECT_TRUE(emptyGroup.IsHistoryTab());
}

}  // namespace
}  // namespace korvel::app
