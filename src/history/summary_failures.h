#pragma once
// The memory of failed summary runs, in ~/.korvel/summary-failures.json: a
// session whose run failed is not submitted again, also after a restart,
// until its file changes. So a `claude` that cannot answer (not logged in,
// no network) costs one run per session, not one per session per start.
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "history/session.h"
#include "platform/fs.h"

namespace korvel::history {

struct SummaryFailure {
  platform::FileIdentity identity;  // the session file as the failed run read it
  std::string reason;               // why it failed, as shown on the status line
};

// By the session file's path.
using SummaryFailures = std::map<std::string, SummaryFailure>;

std::string summaryFailuresPath(const std::string& home);

// The remembered failures; none when the file is missing or not usable.
SummaryFailures loadSummaryFailures(const std::string& home);

// Remembers that the run for the file `path`, which had `identity` when the
// run read it, failed. Entries of files that have changed or are gone since
// their run are dropped at the same time. The file is written whole and
// atomically; failures to write are logged.
void rememberSummaryFailure(const std::string& home, const std::string& path,
                            const platform::FileIdentity& identity, const std::string& reason);

// The IDs of the sessions of `projects` whose last summary run failed on
// their file as it is now.
std::unordered_set<std::string> sessionsWithFailedSummary(
    const std::string& home, const std::vector<ProjectPtr>& projects);

}  // namespace korvel::history
