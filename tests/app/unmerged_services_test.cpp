// Link stand-ins for the update check, self-update, project scan and summary
// services while their modules are still on other branches. They are weak,
// so the real definitions replace them as soon as those land; the tests
// never reach them (they install FakeServices). Delete this file once the
// history and update modules are merged.
#include "history/scan.h"
#include "history/summary.h"
#include "update/update.h"

namespace korvel::update {
[[gnu::weak]] std::optional<Offer> checkForUpdate() { return std::nullopt; }
[[gnu::weak]] Error selfUpdate(const std::string&, const std::string&, const std::string&) {
  return Error("self-update not built");
}
}  // namespace korvel::update

namespace korvel::history {
[[gnu::weak]] ScanResult scanAllProjects() { return {}; }
[[gnu::weak]] SummaryResult generateAISummary(const std::string&) { return {}; }
[[gnu::weak]] void saveSummaryToCache(const std::string&, const std::string&,
                                      const std::vector<std::string>&,
                                      const std::vector<std::string>&) {}
}  // namespace korvel::history
