#pragma once
// Which sessions the history tab's session list holds, and the current
// session, derived from the model's cursors.
#include <string>
#include <vector>

#include "app/model.h"

namespace korvel::app {

// The session list of the highlighted directory row, built afresh.
std::vector<history::SessionPtr> currentSessions(const Model& m);

// The session at SessCursor, clamping SessCursor to the list (kept in `m`).
history::SessionPtr currentSession(Model& m);

// The Dir of the highlighted project row, or empty.
std::string currentDirCwd(const Model& m);

}  // namespace korvel::app
