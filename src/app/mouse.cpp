/*
 * Turns a mouse position into what is drawn there, and that into a tab change or a cursor move in
 * the model. handleMouse drops events that are neither a left press nor a wheel step, hitTest gets
 * the layout from the model anew for each remaining event, and the hit then picks the action.
 * Clicks and wheel steps on a parent column go through the same two helpers, so the list beside it
 * starts again at its top in the same way for both.
 */
#include "app/mouse.h"

#include <algorithm>

#include "app/keys.h"
#include "app/navigation.h"
#include "app/render.h"
#include "tui/style.h"
#include "workspace/workspace.h"

namespace korvel::app {

namespace {

constexpr int kLeftButton = 1;

Hit spotHit(Spot spot) {
  Hit hit;
  hit.spot = spot;
  return hit;
}

// The pieces lie end to end from column 0, and each label covers its start but not its end. With a
// title 10 wide, a label of 8 and a separator of 3, the workspace tab is columns 10 to 17, columns
// 18 to 20 hit nothing, and the history tab starts at 21.
Hit hitTabBar(const Model& m, int x) {
  const TabBar bar = tabBarPieces(m);
  const int wsStart = tui::Width(bar.title);
  const int wsEnd = wsStart + tui::Width(bar.workspaceLabel);
  const int histStart = wsEnd + tui::Width(bar.separator);
  const int histEnd = histStart + tui::Width(bar.historyLabel);
  if (x >= wsStart && x < wsEnd) return spotHit(Spot::WorkspaceTab);
  if (x >= histStart && x < histEnd) return spotHit(Spot::HistoryTab);
  return {};
}

Hit hitBody(const Body& body, int x, int y) {
  for (const BodyPanel& p : body.panels) {
    if (!p.list || !p.box.containsColumn(x)) continue;
    // The panel's column has matched, so no other panel can; above or below its box there is
    // nothing to hit.
    if (y < kBodyTop || y >= kBodyTop + panelHeight(p, body.maxRows)) return {};
    Hit hit = spotHit(Spot::List);
    hit.list = *p.list;
    const bool inContent = x > p.box.x && x < p.box.x + p.box.width - 1;
    // Negative on the top border and the title. The row stays unset there, and also on the side
    // borders and below the last row, though the hit still names the list.
    const int line = y - firstContentRow(p);
    if (inContent && line >= 0 && line < static_cast<int>(p.column.rows.size()))
      hit.row = p.column.rows[static_cast<std::size_t>(line)];
    return hit;
  }
  return {};
}

// The tabs column's cursor on `row`; the workspace list follows a group row
// with its cursor on the first workspace, as when moving there by key.
void putGroupCursor(Model& m, std::int64_t row) {
  const std::optional<std::int64_t> entry = tabsEntry(row);
  // Staying on the same entry must not reset the workspace cursor. The history entry has no group
  // to compare.
  if (entry == m.wsTabCur && (!entry || m.activeGroup == *entry)) return;
  m.wsTabCur = entry;
  if (entry) m.activeGroup = *entry;
  m.resetCursor();
}

// The directory cursor on `row`; a new directory starts at its first session.
void putDirCursor(Model& m, std::int64_t row) {
  if (row == m.history.DirCursor) return;
  m.history.DirCursor = row;
  m.history.SessCursor = 0;
}

void clickRow(Model& m, ListColumn list, std::int64_t row) {
  switch (list) {
    case ListColumn::GroupTabs:
      m.wsFocus = WorkspaceFocus::Groups;
      putGroupCursor(m, row);
      break;
    case ListColumn::Workspaces:
      m.wsFocus = WorkspaceFocus::Workspaces;
      m.cursor = row;
      break;
    case ListColumn::Dirs:
      m.history.FocusPanel = HistoryFocus::Dirs;
      putDirCursor(m, row);
      break;
    case ListColumn::Sessions:
      m.history.FocusPanel = HistoryFocus::Sessions;
      m.history.SessCursor = row;
      break;
  }
}

// `cursor` moved by `delta` and kept within `n` rows (n > 0).
std::int64_t stepWithin(std::int64_t cursor, int delta, std::int64_t n) {
  // With 5 rows and a step of 3, row 3 goes to 4 and row 1 goes to 0. With n = 0 the upper bound
  // would fall below the lower one, which std::clamp does not allow, so callers check first.
  return std::clamp<std::int64_t>(cursor + delta, 0, n - 1);
}

// Moves the list's cursor without touching the focus.
void scrollList(Model& m, ListColumn list, int delta) {
  switch (list) {
    case ListColumn::GroupTabs:
      // One row more than the groups, for the history entry, so the count is never 0.
      putGroupCursor(m, stepWithin(tabsRow(m), delta, groupCount() + 1));
      break;
    case ListColumn::Workspaces: {
      const auto n = static_cast<std::int64_t>(shownWorkspaces(m).size());
      if (n > 0) m.cursor = stepWithin(m.cursor, delta, n);
      break;
    }
    case ListColumn::Dirs: {
      const auto n = static_cast<std::int64_t>(dirRows(m).size());
      if (n > 0) putDirCursor(m, stepWithin(m.history.DirCursor, delta, n));
      break;
    }
    case ListColumn::Sessions: {
      const auto n = SessionList(m, currentDirRow(m)).size();
      if (n > 0) m.history.SessCursor = stepWithin(m.history.SessCursor, delta, n);
      break;
    }
  }
}

}  // namespace

Hit hitTest(Model& m, int x, int y) {
  if (m.width == 0) return {};  // "loading...": nothing drawn yet
  if (y == 0) return hitTabBar(m, x);
  const std::optional<Body> body = m.IsHistoryTab() ? historyBody(m) : workspaceBody(m);
  return body ? hitBody(*body, x, y) : Hit{};
}

tui::Cmd handleMouse(Model& m, const tui::MouseMsg& msg) {
  const bool click = msg.action == tui::MouseAction::Press && msg.button == kLeftButton;
  const bool wheel =
      msg.action == tui::MouseAction::WheelUp || msg.action == tui::MouseAction::WheelDown;
  // Leaving before the hit test spares other events, such as a release, from building the body.
  if (!click && !wheel) return {};

  const Hit hit = hitTest(m, msg.x, msg.y);
  if (wheel) {
    // The whole panel scrolls, border and title included, whereas a click needs a row under it.
    if (hit.spot == Spot::List)
      scrollList(m, hit.list, msg.action == tui::MouseAction::WheelUp ? -kWheelRows : kWheelRows);
    return {};
  }
  switch (hit.spot) {
    case Spot::WorkspaceTab:
      return showWorkspaceTab(m);
    case Spot::HistoryTab:
      return showHistoryTab(m);
    case Spot::List:
      if (hit.row) clickRow(m, hit.list, *hit.row);
      return {};
    case Spot::Nothing:
      return {};
  }
  return {};
}

}  // namespace korvel::app
