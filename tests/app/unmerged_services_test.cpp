// Link stand-ins for the update check and self-update while the update
// module is still on its branch. They are weak, so the real definitions
// replace them as soon as it lands; the tests never reach them (they install
// FakeServices). Delete this file once the update module is merged.
#include "update/update.h"

namespace korvel::update {
[[gnu::weak]] std::optional<Offer> checkForUpdate() { return std::nullopt; }
[[gnu::weak]] Error selfUpdate(const std::string&, const std::string&, const std::string&) {
  return Error("self-update not built");
}
}  // namespace korvel::update
