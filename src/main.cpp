// korvel: a full-screen launcher and history browser for the `claude` CLI.
#include <cstdio>
#include <cstdlib>

#include "app/model.h"
#include "platform/process.h"
#include "tui/program.h"
#include "workspace/workspace.h"

#ifdef KORVEL_TEST_HOOKS
// Only in korvel_testhooks, the variant the end-to-end tests build: it lets
// them point the update check at their own server on 127.0.0.1 and trust the
// certificate they made for it. The shipped korvel has no such inputs.
#include <string>

#include "platform/http.h"
#include "update/update.h"

namespace {
void applyTestHooks() {
  if (const char* url = std::getenv("KORVEL_TEST_UPDATE_BASE_URL"))
    korvel::update::setBaseURLForTesting(std::string(url));
  if (const char* ca = std::getenv("KORVEL_TEST_EXTRA_CA_FILE"))
    korvel::platform::setExtraCaFileForTesting(ca);
}
}  // namespace
#endif

int main() {
#ifdef KORVEL_TEST_HOOKS
  applyTestHooks();
#endif
  korvel::workspace::InitData();
  korvel::app::Model model = korvel::app::NewModel();
  const korvel::Error err = korvel::tui::Run(model);
  if (err) std::fprintf(stderr, "启动失败: %s\n", err.message().c_str());
  // Background work may still be running on its threads. A summary's
  // `claude -p` is stopped: its answer would never be stored, and it would
  // go on costing the user. A scan may be writing the cache, which it does
  // atomically, so it can end anywhere. What must not happen is static
  // destructors running beside either, so the process ends here.
  korvel::platform::stopRunningCaptures();
  std::fflush(nullptr);
  std::_Exit(err ? 1 : 0);
}
