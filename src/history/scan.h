#pragma once
// The project scan: walks ~/.claude/projects, turns session files into
// sessions (from the session cache when a file is unchanged) and groups them
// by working directory.
#include <string>
#include <unordered_set>
#include <vector>

#include "history/session.h"

namespace korvel::history {

struct ScanResult {
  std::vector<ProjectPtr> projects;          // sorted by Dir, sessions newest first
  std::unordered_set<std::string> updatedIDs;  // sessions read afresh from their files
};

// Scans the store of the current $HOME. Never fails: an unreadable store
// gives an empty result.
ScanResult scanAllProjects();

}  // namespace korvel::history
