/*
 * Turns a settings value into a number of days and adds it to a session's last change to get a
 * deletion time. Without a usable value the default days stay in place, so the sum can be made
 * either way.
 */
#include "history/retention.h"

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/paths.h"

namespace korvel::history {

Retention readRetention(const std::string& configDir) {
  Retention r;
  std::string data;
  // A file that can't be read counts as "not set": no problem is reported.
  if (platform::readFile(platform::joinPath(configDir, "settings.json"), data)) return r;
  const auto doc = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    r.problem = "settings.json is not a JSON object";
    return r;
  }
  const auto it = doc.find("cleanupPeriodDays");
  if (it == doc.end()) return r;
  // A whole, non-negative number of days; anything else is not used.
  if (it->is_number_integer() || it->is_number_unsigned()) {
    const auto v = it->get<std::int64_t>();
    // The upper bound, 365000 days, keeps the later multiplication by 86400 near 3.2e10.
    if (v >= 0 && v <= 365 * 1000) {
      r.days = v;
      return r;
    }
  }
  r.problem = "cleanupPeriodDays in settings.json is not a whole number of days: " + it->dump();
  return r;
}

std::int64_t claudeDeletesAt(const Session& s, const Retention& r) {
  const Instant last = s.ModTime.isZero() ? s.LastActivity() : s.ModTime;
  return last.sec + r.days * 86400;
}

}  // namespace korvel::history
