#pragma once
// Drawing: the whole model as the text of one screen (the frame), and the
// bodies of the two tabs. Every function here is a plain function of the
// model and the catalogue; none touches the terminal.
#include <string>
#include <string_view>
#include <vector>

#include "app/model.h"
#include "workspace/workspace.h"

namespace korvel::app {

// The frame. The only changes it makes to the model: a shown `launched`
// message is emptied, and the session cursor may be clamped.
std::string render(Model& m);

// The first line: title and the two tab labels.
std::string renderTabBar(const Model& m);

// The help parts of the tab on show.
std::vector<std::string> renderHelp(const Model& m);

// `key` in the accent colour, then ":" and `desc` dimmed.
std::string fmtHelp(std::string_view key, std::string_view desc);

// The hint to create a configuration file; empty when there is one.
std::string ConfigHint();

// Workspace tab body: the tabs column, the workspace list and the detail.
std::string renderWorkspace(const Model& m);
std::vector<std::string> tabsColumnLines(const Model& m, int w, int listH);
std::vector<std::string> wsListLines(const Model& m, const workspace::Group& group,
                                     const std::vector<workspace::Workspace>& svcs, int w,
                                     int listH);
std::vector<std::string> wsDetailLines(const Model& m,
                                       const std::vector<workspace::Workspace>& svcs, int w,
                                       int listH);

// History tab body: directories, sessions and the current session's detail.
std::string renderHistory(Model& m);
std::vector<std::string> dirColumnLines(const Model& m, int w, int listH);
std::vector<std::string> sessColumnLines(const Model& m, int w, int listH);
// Asks for the current session, which clamps the session cursor.
std::vector<std::string> detailColumnLines(Model& m, int w, int listH);

}  // namespace korvel::app
