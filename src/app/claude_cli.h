#pragma once
// Every argument list korvel passes to an interactive `claude`, kept in one
// place: the three runs that the launch scripts write into a shell command.
// The print-mode run that summarises a session is history::summaryRequest.
//
// An argument is either a fixed word of ours (an option or keyword, a plain
// word any shell takes as it is) or a value (a title, a session ID, a
// prompt) that a script must quote for its shell.
#include <string>
#include <vector>

namespace korvel::app::claude {

// The executable, found through PATH.
inline constexpr const char* kProgram = "claude";

struct Arg {
  std::string text;
  bool value = false;  // true: comes from the user or the session store
};
using Args = std::vector<Arg>;

// Whether the interactive run skips the permission prompts.
enum class Permissions { Ask, Bypass };

// "--name", title, then "--permission-mode", "bypassPermissions" when bypassing.
Args workspaceArgs(const std::string& title, Permissions perm);
// "-r", session ID, then "--permission-mode", "bypassPermissions" when bypassing.
Args resumeArgs(const std::string& sessionID, Permissions perm);
// "--permission-mode", "bypassPermissions".
Args newSessionArgs();

// The texts alone, for running the program directly.
std::vector<std::string> texts(const Args& args);

}  // namespace korvel::app::claude
