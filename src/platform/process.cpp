// The part of process.h that is the same on every OS: the test seam in
// front of the detached start.
#include <mutex>

#include "platform/internal.h"
#include "platform/process.h"

namespace korvel::platform {
namespace {

std::mutex gStarterMu;
Starter gStarter;

}  // namespace

void setStarterForTesting(Starter starter) {
  std::lock_guard lock(gStarterMu);
  gStarter = std::move(starter);
}

Error startDetached(const SpawnRequest& req) {
  Starter starter;
  {
    std::lock_guard lock(gStarterMu);
    starter = gStarter;
  }
  if (starter) return starter(req);
  return internal::startDetachedNow(req);
}

}  // namespace korvel::platform
