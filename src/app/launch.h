#pragma once
// Launching `claude`: workspaces, resumed sessions and new sessions, each in
// a new terminal tab (Windows Terminal on Windows; a tmux window inside tmux,
// or a hand-over of korvel's own terminal elsewhere).
//
// The actions set the model's status text (`launched`) and `pendingCmd`, and
// return a command when the launch must run through the UI loop (the
// terminal hand-over, or the resume's own background task); otherwise they
// return an empty command.
#include <cstdint>
#include <string>

#include "app/model.h"
#include "workspace/workspace.h"

namespace korvel::app {

// Enter in the workspace list: the selected workspaces together, else the
// one under the cursor.
tui::Cmd launchSelected(Model& m);
// Enter while digits are typed: the workspace with that number. Always
// empties the typed digits.
tui::Cmd launchByInput(Model& m);
// Enter in the history session list: resumes the current session.
tui::Cmd resumeSelected(Model& m);
// Resumes `s` as resumeSelected does the current session.
tui::Cmd resumeSessionOf(Model& m, const history::Session& s);
// The new-session key: a new conversation in the directory of the current
// session, or of the highlighted project.
tui::Cmd newSessionFromHistory(Model& m);

// Launches one workspace; sets no status text.
tui::Cmd LaunchWorkspace(Model& m, const workspace::Workspace& ws);

// Windows (Windows Terminal) or the other platforms' bash form.
enum class ScriptShell { PowerShell, Bash };

// The workspace script for the current launch mode.
std::string buildLaunchScript(const workspace::Workspace& ws);

// The workspace's Title, Prompt and Dir come from the user's own
// configuration and go into the script inside the shell's double quotes, as
// written; the user may use the shell's expansions there.
std::string workspaceScript(const workspace::Workspace& ws, ScriptShell shell);

// The values below come from the session store and go in as literals.
// `cwd` as it is to be used (with backslashes for PowerShell).
std::string resumeScript(const std::string& id, const std::string& cwd,
                         const std::string& customTitle, ScriptShell shell);
std::string newSessionScript(const std::string& dir, const std::string& title, ScriptShell shell);

// The resume's title: the custom title, else the first 8 bytes of the ID.
std::string resumeTitle(const std::string& id, const std::string& customTitle);

// Windows: opens the resume of one session in a new Windows Terminal tab.
void resumeSession(const std::string& id, const std::string& cwd, const std::string& customTitle);

// Last element of a directory path ('/' and, for PowerShell, '\\' separate).
std::string lastPathElement(const std::string& dir, ScriptShell shell);

}  // namespace korvel::app
