/*
 * Builds launch requests and turns them into shell text for bash or PowerShell. A request holds
 * the action, directory, title, prompt and claude arguments; launchScript picks the script by
 * action, and each script adds the permissions through claudeArgs before writing the command. The
 * quoting depends on the action: workspace values go in double quotes, where the shell still
 * expands them, while session values are written as literals. The result is text for the caller to
 * run.
 */
#include "app/launch_request.h"

#include <functional>
#include <string_view>
#include <vector>

#include "app/shell_quote.h"

namespace korvel::app {
namespace {

// Sets the terminal title; the title is printf's argument, never its format.
constexpr const char* kBashSetTitle = "printf '\\033]0;%s\\007' ";

// Expansions stay active inside these quotes, so a workspace directory of `$HOME/app` reaches the
// shell's `cd` expanded.
std::string doubleQuoted(std::string_view v) { return "\"" + std::string(v) + "\""; }

// `claude` with `args`, each value written by `quote`.
std::string claudeCommand(const claude::Args& args,
                          const std::function<std::string(std::string_view)>& quote) {
  std::string out = claude::kProgram;
  for (const auto& a : args) {
    out += ' ';
    // Parts not marked as values go out bare; `quote` is for the values, which may hold spaces.
    out += a.value ? quote(a.text) : a.text;
  }
  return out;
}

std::string joinAnd(const std::vector<std::string>& cmds) {
  std::string out;
  for (const auto& c : cmds) {
    // Joined by `&&`, a failed `cd` stops the line there, so claude does not start in the wrong
    // directory.
    if (!out.empty()) out += " && ";
    out += c;
  }
  return out;
}

std::string workspaceScript(const LaunchRequest& r, ScriptShell shell) {
  const std::string claudeLine = claudeCommand(claudeArgs(r, shell), doubleQuoted);
  if (shell == ScriptShell::PowerShell) {
    return "$Host.UI.RawUI.WindowTitle = " + doubleQuoted(r.title) + "\n\tWrite-Host " +
           doubleQuoted("=== " + r.title + " ===") + " -ForegroundColor Cyan\n\tWrite-Host " +
           doubleQuoted("Prompt: " + r.prompt) + " -ForegroundColor Yellow\n\tcd " +
           doubleQuoted(r.dir) + "\n\t" + claudeLine;
  }
  return joinAnd({
      kBashSetTitle + doubleQuoted(r.title),
      "echo " + doubleQuoted("=== " + r.title + " ==="),
      "echo " + doubleQuoted("Prompt: " + r.prompt),
      "cd " + doubleQuoted(r.dir),
      claudeLine,
  });
}

std::string resumeScript(const LaunchRequest& r, ScriptShell shell) {
  if (shell == ScriptShell::PowerShell) {
    // -LiteralPath keeps brackets in a directory name from being read as wildcards, as in
    // `C:\work\[old]`.
    return "$Host.UI.RawUI.WindowTitle = " + psLiteral(windowTitle(r)) + "\n\tWrite-Host " +
           psLiteral("=== Resuming: " + r.title + " ===") +
           " -ForegroundColor Cyan\n\tSet-Location -LiteralPath " + psLiteral(r.dir) + "\n\t" +
           claudeCommand(claudeArgs(r, shell), psLiteral);
  }
  // `--` ends the options of `cd`, so a directory whose name starts with a dash is taken as a
  // path.
  return joinAnd({
      kBashSetTitle + bashLiteral(windowTitle(r)),
      "echo " + bashLiteral("=== Resuming: " + r.title + " ==="),
      "cd -- " + bashLiteral(r.dir),
      claudeCommand(claudeArgs(r, shell), bashLiteral),
  });
}

std::string newSessionScript(const LaunchRequest& r, ScriptShell shell) {
  if (shell == ScriptShell::PowerShell) {
    return "$Host.UI.RawUI.WindowTitle = " + psLiteral(r.title) + "\n\t\tWrite-Host " +
           psLiteral("=== New Session @ " + r.dir + " ===") +
           " -ForegroundColor Cyan\n\t\tSet-Location -LiteralPath " + psLiteral(r.dir) + "\n\t\t" +
           claudeCommand(claudeArgs(r, shell), psLiteral);
  }
  return joinAnd({
      kBashSetTitle + bashLiteral(r.title),
      "echo " + bashLiteral("=== New Session @ " + r.dir + " ==="),
      "cd -- " + bashLiteral(r.dir),
      claudeCommand(claudeArgs(r, shell), bashLiteral),
  });
}

}  // namespace

claude::Permissions permissionsFor(LaunchAction action, ScriptShell shell) {
  using claude::Permissions;
  switch (action) {
    case LaunchAction::Workspace:
    case LaunchAction::Resume:
      // The shell matters for these two actions: PowerShell gets Bypass, otherwise it is Ask. A
      // new session gets Bypass in either shell.
      return shell == ScriptShell::PowerShell ? Permissions::Bypass : Permissions::Ask;
    case LaunchAction::NewSession:
      return Permissions::Bypass;
  }
  // Reached with a value outside the enum's cases; it falls to the setting that asks.
  return Permissions::Ask;
}

claude::Args claudeArgs(const LaunchRequest& req, ScriptShell shell) {
  // Works on a copy, so the same request can be written for another shell without gathering
  // permissions twice.
  claude::Args a = req.args;
  claude::addPermissions(a, permissionsFor(req.action, shell));
  return a;
}

bool fromSessionStore(LaunchAction action) { return action != LaunchAction::Workspace; }

std::string windowTitle(const LaunchRequest& req) {
  return req.action == LaunchAction::Resume ? "resume: " + req.title : req.title;
}

std::string launchScript(const LaunchRequest& req, ScriptShell shell) {
  switch (req.action) {
    case LaunchAction::Workspace:
      return workspaceScript(req, shell);
    case LaunchAction::Resume:
      return resumeScript(req, shell);
    case LaunchAction::NewSession:
      return newSessionScript(req, shell);
  }
  return {};
}

std::string bashCommandLine(const LaunchRequest& req) {
  const std::string script = launchScript(req, ScriptShell::Bash);
  if (req.action == LaunchAction::Workspace) return "cd " + bashLiteral(req.dir) + " && " + script;
  return script;
}

LaunchRequest workspaceRequest(const std::string& dir, const std::string& title,
                               const std::string& prompt) {
  return {LaunchAction::Workspace, dir, title, prompt, claude::workspaceArgs(title)};
}

LaunchRequest resumeRequest(const std::string& id, const std::string& cwd,
                            const std::string& customTitle) {
  return {LaunchAction::Resume, cwd, resumeTitle(id, customTitle), {}, claude::resumeArgs(id)};
}

LaunchRequest newSessionRequest(const std::string& dir, const std::string& title) {
  return {LaunchAction::NewSession, dir, title, {}, claude::newSessionArgs()};
}

std::string resumeTitle(const std::string& id, const std::string& customTitle) {
  if (!customTitle.empty()) return customTitle;
  // Short IDs are returned whole: `0123456789ab` gives `01234567`, `abc` stays `abc`.
  return id.substr(0, 8);
}

std::string lastPathElement(const std::string& dir, ScriptShell shell) {
  const bool windows = shell == ScriptShell::PowerShell;
  // A backslash separates in PowerShell paths; in bash it is an ordinary character of a name, so
  // `/srv/a\b` gives `a\b`.
  auto isSep = [&](char c) { return c == '/' || (windows && c == '\\'); };
  // For PowerShell, `C:\work\app\` loses its drive, then its trailing separator, and gives `app`.
  // `C:` alone leaves nothing and gives `.`, while `C:\` is a root and gives `\`.
  std::string_view p = dir;
  if (windows && p.size() >= 2 && p[1] == ':') p.remove_prefix(2);  // the drive
  if (p.empty()) return ".";
  while (!p.empty() && isSep(p.back())) p.remove_suffix(1);
  if (p.empty()) return windows ? "\\" : "/";
  std::size_t i = p.size();
  while (i > 0 && !isSep(p[i - 1])) --i;
  return std::string(p.substr(i));
}

std::string toBackslashes(std::string s) {
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

}  // namespace korvel::app
