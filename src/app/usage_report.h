#pragma once
// `korvel usage`: the tokens and the API-equivalent cost of the sessions
// korvel knows, without the screen, by day, project or session.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/prices.h"
#include "history/session.h"

namespace korvel::app {

enum class UsageGrouping { Day, Project, Session };

struct UsageOptions {
  UsageGrouping by = UsageGrouping::Day;
  std::optional<std::int64_t> sinceDay;  // a local day (UsageSum::localDay): only usage from it on
  bool json = false;
};

// Reads `korvel usage`'s arguments (those after "usage"); an error message
// when they do not read.
std::optional<std::string> parseUsageArgs(const std::vector<std::string>& args, UsageOptions& out);

// The report of `projects` (whose sessions' usage is known) as text: plain
// aligned columns, or JSON.
std::string usageReport(const std::vector<history::ProjectPtr>& projects, const history::PriceTable& prices,
                        const UsageOptions& options);

// Scans the store, brings the facts up to date (with progress on standard
// error once that takes over a second), and prints the report; the exit
// status. With `leftForExit`, what it read (every session, the facts) is
// handed there instead of freed: a caller that ends the process next need
// not take it apart piece by piece.
int runUsageCommand(const std::vector<std::string>& args, std::shared_ptr<void>* leftForExit = nullptr);

}  // namespace korvel::app
