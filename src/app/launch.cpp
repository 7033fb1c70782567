// Scaffolding: the launch actions are being written; until then they launch nothing.
#include "app/launch.h"

namespace korvel::app {

tui::Cmd launchSelected(Model&) { return {}; }
tui::Cmd launchByInput(Model&) { return {}; }
tui::Cmd resumeSelected(Model&) { return {}; }
tui::Cmd newSessionFromHistory(Model&) { return {}; }

}  // namespace korvel::app
