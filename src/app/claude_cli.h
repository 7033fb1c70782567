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

// Whether the interactive run skips the permission prompts. Which launch
// passes which is decided in one place: permissionsFor() (launch_request.h).
enum class Permissions { Ask, Bypass };

// "--name", title.
Args workspaceArgs(const std::string& title);
// "-r", session ID.
Args resumeArgs(const std::string& sessionID);
// None: a new conversation.
Args newSessionArgs();

// Appends "--permission-mode", "bypassPermissions" when bypassing.
void addPermissions(Args& args, Permissions perm);

// The texts alone, for running the program directly.
std::vector<std::string> texts(const Args& args);

}  // namespace korvel::app::claude
