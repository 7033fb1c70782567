#pragma once
// Every argument list korvel passes to the `claude` executable, kept in one
// place: the three interactive runs that the launch scripts write into a
// shell command, and the print-mode run that summarises a session.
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
// "-p", the whole prompt as one argument, "--no-session-persistence": the
// summary run must not add a conversation of its own to the session store
// that korvel reads.
Args summaryArgs(const std::string& prompt);

// The texts alone, for running the program directly.
std::vector<std::string> texts(const Args& args);

}  // namespace korvel::app::claude
