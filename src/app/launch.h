#pragma once
// The launch actions: workspaces, resumed sessions and new sessions. Each
// builds launch requests (launch_request.h: what to run) and hands them to
// the launcher of this run (launcher.h: Windows Terminal, a tmux window or
// the terminal hand-over).
//
// The actions set the model's status text (`launched`) and `pendingCmd` (the
// bash command line, where bash runs the launch), and return a command when
// the launch must run through the UI loop (the terminal hand-over, or the
// resume's own background task); otherwise they return an empty command.
#include <cstdint>
#include <string>

#include "app/launch_request.h"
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
// Resumes `s`, unless it is live (probably open in another tab): then it
// asks first, and the next key answers (answerResume).
tui::Cmd resumeAsking(Model& m, const history::Session& s);
// The key that answers the question: "y" or Enter resumes, any other key
// does not.
tui::Cmd answerResume(Model& m, const std::string& key);
// The new-session key: a new conversation in the directory of the current
// session, or of the highlighted project.
tui::Cmd newSessionFromHistory(Model& m);

// Launches one workspace; sets no status text.
tui::Cmd LaunchWorkspace(Model& m, const workspace::Workspace& ws);

// The scripts of the three requests in `shell` (launchScript).
std::string workspaceScript(const workspace::Workspace& ws, ScriptShell shell);
// `cwd` as it is to be used (with backslashes for PowerShell).
std::string resumeScript(const std::string& id, const std::string& cwd,
                         const std::string& customTitle, ScriptShell shell);
std::string newSessionScript(const std::string& dir, const std::string& title, ScriptShell shell);

}  // namespace korvel::app
