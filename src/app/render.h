#pragma once
// Drawing: the whole model as the text of one screen (the frame), and the
// bodies of the two tabs. Every function here is a plain function of the
// model and the catalogue; none touches the terminal.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model.h"
#include "app/panels.h"
#include "workspace/workspace.h"

namespace korvel::app {

// The terminal conventions read at start. NO_COLOR set to anything but
// the empty string turns colours off; a TERM of "dumb" cannot show a
// full-screen program, and the text korvel says before it ends is returned
// (empty: the terminal will do). Under Windows' console TERM is unset.
bool coloursWanted(const std::optional<std::string>& noColor);
std::string unusableTerminal(const std::optional<std::string>& term);

// The frame. The only change it makes to the model: the session cursor may
// be clamped.
std::string render(Model& m);

// The rows between the tab bar's rule and the lines at the foot (the
// configuration hint, the status and the help line): the body's height.
std::int64_t bodyRows(const Model& m);

// A session's time in the list, 11 cells in the local zone: "04-18 13:45"
// in `currentYear`, "2025-11-08 " (the date with its year) in another.
std::string listTime(const history::Instant& t, int currentYear);

// The status line's number prompt for the digits typed so far: the number
// and the workspace it names, or how to go on after a leading 0.
std::string numberPrompt(const std::string& typed);

// The first line: title and the two tab labels.
std::string renderTabBar(const Model& m);

// The pieces of the tab bar, drawn, in their order on the line.
struct TabBar {
  std::string title;
  std::string workspaceLabel;
  std::string separator;
  std::string historyLabel;
};
TabBar tabBarPieces(const Model& m);

// The help parts of the tab on show.
std::vector<std::string> renderHelp(const Model& m);

// `key` in the accent colour, then ":" and `desc` dimmed.
std::string fmtHelp(std::string_view key, std::string_view desc);

// `n` in decimal with a comma between groups of three digits: 2,000.
std::string groupThousands(std::int64_t n);

// The background work for the status line, unstyled: " scanning 4,312 /
// 9,509" once the latest scan has run for a while, and " 摘要 12/2,000"
// (" paused" behind it when paused) while a summary queue exists; empty when
// neither shows.
std::string backgroundWorkText(const Model& m);

// The hint above the status line: which configuration file was invalid
// and why, or else where to create one when there is none; empty when the
// configuration was read.
std::string ConfigHint();

// Workspace tab body: the tabs column, the workspace list and the detail.
std::string renderWorkspace(const Model& m);
// The workspaces of the group on show; none on the history tab.
std::vector<workspace::Workspace> shownWorkspaces(const Model& m);
// The panels as drawn; none when the group on show is empty (the body is
// then a notice).
std::optional<Body> workspaceBody(const Model& m);
ColumnLines tabsColumn(const Model& m, int w, int listH);
ColumnLines wsListColumn(const Model& m, const std::vector<workspace::Workspace>& svcs, int w,
                         int listH);
std::vector<std::string> tabsColumnLines(const Model& m, int w, int listH);
std::vector<std::string> wsListLines(const Model& m, const workspace::Group& group,
                                     const std::vector<workspace::Workspace>& svcs, int w,
                                     int listH);
std::vector<std::string> wsDetailLines(const Model& m,
                                       const std::vector<workspace::Workspace>& svcs, int w,
                                       int listH);

// History tab body: directories, sessions and the current session's detail.
std::string renderHistory(Model& m);
// The panels as drawn; none while the body is a notice (nothing loaded, or
// no projects). Builds the detail column, so it clamps the session cursor.
std::optional<Body> historyBody(Model& m);
ColumnLines dirColumn(const Model& m, int w, int listH);
ColumnLines sessColumn(const Model& m, int w, int listH);
std::vector<std::string> dirColumnLines(const Model& m, int w, int listH);
std::vector<std::string> sessColumnLines(const Model& m, int w, int listH);
// Asks for the current session, which clamps the session cursor.
std::vector<std::string> detailColumnLines(Model& m, int w, int listH);

}  // namespace korvel::app
