#pragma once
// Key handling: the keys of both tabs, the four navigable lists, the number
// buffer of the workspace tab and the starring of sessions.
#include <string>

#include "app/model.h"
#include "tui/program.h"

namespace korvel::app {

// Every key press: the global keys first, then the tab on show.
tui::Cmd handleKey(Model& m, const std::string& key);
tui::Cmd handleWorkspaceKey(Model& m, const std::string& key);
tui::Cmd handleHistoryKey(Model& m, const std::string& key);

// "1" and "2": the workspace tab (group 0, its list focused) and the history
// tab (its first scan, when none has run). Nothing when the tab is on show.
tui::Cmd showWorkspaceTab(Model& m);
tui::Cmd showHistoryTab(Model& m);

// `dir` is -1 for up and +1 for down; every list wraps around.
void moveCursor(Model& m, int dir);       // workspace list
void moveGroupCursor(Model& m, int dir);  // tabs column
void moveHistoryDir(Model& m, int dir);   // directory list
void moveHistorySess(Model& m, int dir);  // session list

// Stars or unstars the current session and writes the whole set.
void toggleFavorite(Model& m);

}  // namespace korvel::app
