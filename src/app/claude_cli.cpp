#include "app/claude_cli.h"

namespace korvel::app::claude {
namespace {

void addPermissions(Args& a, Permissions perm) {
  if (perm == Permissions::Bypass) {
    a.push_back({"--permission-mode", false});
    a.push_back({"bypassPermissions", false});
  }
}

}  // namespace

Args workspaceArgs(const std::string& title, Permissions perm) {
  Args a{{"--name", false}, {title, true}};
  addPermissions(a, perm);
  return a;
}

Args resumeArgs(const std::string& sessionID, Permissions perm) {
  Args a{{"-r", false}, {sessionID, true}};
  addPermissions(a, perm);
  return a;
}

Args newSessionArgs() {
  Args a;
  addPermissions(a, Permissions::Bypass);
  return a;
}

std::vector<std::string> texts(const Args& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(a.text);
  return out;
}

}  // namespace korvel::app::claude
