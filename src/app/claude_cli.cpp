/*
 * Builds argument lists option by option, each word flagged as fixed or as a value.
 */
#include "app/claude_cli.h"

namespace korvel::app::claude {

Args workspaceArgs(const std::string& title) { return {{"--name", false}, {title, true}}; }

Args resumeArgs(const std::string& sessionID) { return {{"-r", false}, {sessionID, true}}; }

Args newSessionArgs() { return {}; }

// Ask appends nothing, leaving the list unchanged.
void addPermissions(Args& a, Permissions perm) {
  if (perm == Permissions::Bypass) {
    a.push_back({"--permission-mode", false});
    a.push_back({"bypassPermissions", false});
  }
}

// Order is kept but the value flags are lost, so quoting for a shell must happen before this.
std::vector<std::string> texts(const Args& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(a.text);
  return out;
}

}  // namespace korvel::app::claude
