#pragma once
// The mouse: a left click on a tab label shows that tab; a left click on a
// row of a list puts that list's cursor on the row and gives the list the
// focus; the wheel over a list moves that list's cursor. A click never
// launches or resumes anything, and clicks anywhere else do nothing.
#include <cstdint>
#include <optional>

#include "app/model.h"
#include "app/panels.h"
#include "tui/program.h"

namespace korvel::app {

// Rows the list's cursor moves per wheel step. The lists have no scroll
// offset of their own (the window follows the cursor), so the wheel moves
// the cursor; it stops at either end instead of wrapping around.
inline constexpr int kWheelRows = 3;

// What lies under a cell of the frame.
enum class Spot {
  Nothing,
  WorkspaceTab,  // the "1 工作空间" label of the tab bar
  HistoryTab,    // the "2 历史对话" label
  List,          // inside the panel of a list (border and title included)
};

struct Hit {
  Spot spot = Spot::Nothing;
  ListColumn list = ListColumn::GroupTabs;  // for Spot::List
  std::optional<std::int64_t> row;          // for Spot::List: the row on that line, if any
};

// The spot at column `x`, row `y` (0-based) of the frame the model draws.
// Takes the model as the frame does: building the history detail column
// clamps the session cursor.
Hit hitTest(Model& m, int x, int y);

tui::Cmd handleMouse(Model& m, const tui::MouseMsg& msg);

}  // namespace korvel::app
