#pragma once
// `claude`'s own retention: at its start it deletes the session files that
// were last changed more than `cleanupPeriodDays` days ago (its settings.json
// in its configuration directory; 30 days when not set).
#include <cstdint>
#include <string>

#include "history/session.h"

namespace korvel::history {

inline constexpr std::int64_t kDefaultCleanupPeriodDays = 30;

struct Retention {
  std::int64_t days = kDefaultCleanupPeriodDays;
  // Why the setting was not used (settings.json unreadable as JSON, or the
  // value not a whole number of days); empty when it was, or is not set.
  std::string problem;
};

// Reads cleanupPeriodDays from settings.json in `configDir`.
Retention readRetention(const std::string& configDir);

// When `claude` will delete the session's file by `r`: the Unix time its
// file will have been unchanged for the period (its ModTime, else its last
// activity); from then on, its next start deletes it.
std::int64_t claudeDeletesAt(const Session& s, const Retention& r);

}  // namespace korvel::history
