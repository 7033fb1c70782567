#pragma once
// AI summaries: `claude -p` summarises a session's first user messages; the
// result is stored in the session cache.
#include <string>
#include <vector>

namespace korvel::history {

struct SummaryResult {
  std::string summary;  // empty: no summary could be made
  std::vector<std::string> completed;
  std::vector<std::string> pending;
};

// Never fails: every failure gives an empty result. Runs `claude` from PATH.
SummaryResult generateAISummary(const std::string& filePath);

// Stores a summary into the session's existing cache entry (none is created).
void saveSummaryToCache(const std::string& sessionID, const std::string& summary,
                        const std::vector<std::string>& completed,
                        const std::vector<std::string>& pending);

}  // namespace korvel::history
