#pragma once
// Launching `claude`: workspaces, resumed sessions and new sessions, each in
// a new terminal tab (Windows Terminal on Windows; a tmux window inside tmux,
// or a hand-over of korvel's own terminal elsewhere).
//
// The actions set the model's status text (`launched`) and `pendingCmd`, and
// return a command when the launch must run through the UI loop (the
// terminal hand-over); otherwise they return an empty command.
#include <cstdint>
#include <string>

#include "app/model.h"
#include "workspace/workspace.h"

namespace korvel::app {

tui::Cmd launchSelected(Model& m);
tui::Cmd launchByInput(Model& m);
tui::Cmd resumeSelected(Model& m);
tui::Cmd newSessionFromHistory(Model& m);

}  // namespace korvel::app
