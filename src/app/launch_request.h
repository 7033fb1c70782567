#pragma once
// What a launch runs, apart from where it is carried out: the request each
// launch action builds (directory, title, `claude`'s arguments), the
// permission option of each action in each shell, and the scripts that run a
// request in PowerShell (Windows Terminal) or bash (tmux, hand-over).
#include <string>

#include "app/claude_cli.h"

namespace korvel::app {

// The three ways korvel starts `claude`.
enum class LaunchAction {
  Workspace,   // a configured workspace (Enter, or its number)
  Resume,      // a session from the history
  NewSession,  // a new conversation in a session's or project's directory
};

// One launch: built by an action, carried out by a Launcher (launcher.h).
struct LaunchRequest {
  LaunchAction action = LaunchAction::Workspace;
  // Where `claude` runs: as configured, or as the session store has it.
  std::string dir;
  // Workspace: its Title; resume: resumeTitle(); new session: the last
  // element of the directory followed by " - new".
  std::string title;
  // Workspace: the prompt shown above the run; empty for the others.
  std::string prompt;
  // `claude`'s arguments without the permission option, which
  // permissionsFor() adds for the shell that runs the request.
  claude::Args args;
};

// Windows (Windows Terminal) or the other platforms' bash form.
enum class ScriptShell { PowerShell, Bash };

// The permission option of each action in each shell, decided here alone:
//   workspace, resume:  bypass in PowerShell (Windows), ask in bash
//   new session:        bypass in both
claude::Permissions permissionsFor(LaunchAction action, ScriptShell shell);

// `req.args` followed by the permission option for `shell`.
claude::Args claudeArgs(const LaunchRequest& req, ScriptShell shell);

// Workspace values come from the user's own configuration and go into the
// script inside the shell's double quotes, as written; the user may use the
// shell's expansions there. Resume and new-session values come from the
// session store and go in as literals, their directory with backslashes in
// PowerShell.
bool fromSessionStore(LaunchAction action);

// The title of the window or tab: "resume: " before a resume's title.
std::string windowTitle(const LaunchRequest& req);

// The script that runs `req` in `shell`; `req.dir` as it is to be used
// (with backslashes for PowerShell where fromSessionStore).
std::string launchScript(const LaunchRequest& req, ScriptShell shell);

// The bash command line a tmux window or the hand-over runs: the script,
// after a `cd` into the workspace's directory for a workspace.
std::string bashCommandLine(const LaunchRequest& req);

// The requests of the three actions.
LaunchRequest workspaceRequest(const std::string& dir, const std::string& title,
                               const std::string& prompt);
LaunchRequest resumeRequest(const std::string& id, const std::string& cwd,
                            const std::string& customTitle);
LaunchRequest newSessionRequest(const std::string& dir, const std::string& title);

// The resume's title: the custom title, else the first 8 bytes of the ID.
std::string resumeTitle(const std::string& id, const std::string& customTitle);

// Last element of a directory path ('/' and, for PowerShell, '\\' separate).
std::string lastPathElement(const std::string& dir, ScriptShell shell);

// `s` with every '/' made '\\'.
std::string toBackslashes(std::string s);

}  // namespace korvel::app
