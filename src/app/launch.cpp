#include "app/launch.h"

#include <charconv>
#include <functional>
#include <utility>
#include <vector>

#include "app/claude_cli.h"
#include "app/launcher.h"
#include "app/navigation.h"
#include "app/shell_quote.h"

namespace korvel::app {
namespace {

using workspace::Workspace;

// Sets the terminal title; the title is printf's argument, never its format.
constexpr const char* kBashSetTitle = "printf '\\033]0;%s\\007' ";

std::string doubleQuoted(std::string_view v) { return "\"" + std::string(v) + "\""; }

// `claude` with `args`, each value written by `quote`.
std::string claudeCommand(const claude::Args& args,
                          const std::function<std::string(std::string_view)>& quote) {
  std::string out = claude::kProgram;
  for (const auto& a : args) {
    out += ' ';
    out += a.value ? quote(a.text) : a.text;
  }
  return out;
}

std::string joinAnd(const std::vector<std::string>& cmds) {
  std::string out;
  for (const auto& c : cmds) {
    if (!out.empty()) out += " && ";
    out += c;
  }
  return out;
}

std::string toBackslashes(std::string s) {
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

tui::Cmd handOverCmd(std::vector<std::string> commands) {
  if (commands.empty()) return {};
  return tui::Exec([commands = std::move(commands)] { runHandOver(commands); });
}

// The bash command line of a workspace launch.
std::string workspaceCommandLine(const Workspace& ws) {
  return "cd " + bashLiteral(ws.Dir) + " && " + workspaceScript(ws, ScriptShell::Bash);
}

// Launches `ws` now, or adds its command line to `handOver` when the
// terminal must be handed over for it.
void launchWorkspaceInto(Model& m, const Workspace& ws, std::vector<std::string>& handOver) {
  const LaunchMode mode = launchMode();
  if (mode == LaunchMode::WindowsTerminal) {
    launchInWtWithTitle(ws.Dir, "", workspaceScript(ws, ScriptShell::PowerShell));
    return;
  }
  m.pendingCmd = workspaceCommandLine(ws);
  if (mode == LaunchMode::Tmux) {
    launchInTmuxWindow(ws.Dir, ws.Title, m.pendingCmd);
  } else {
    handOver.push_back(m.pendingCmd);
  }
}

bool isMember(const std::pair<const std::int64_t, bool>& e) { return e.second; }

}  // namespace

std::string workspaceScript(const Workspace& ws, ScriptShell shell) {
  if (shell == ScriptShell::PowerShell) {
    const auto claudeLine =
        claudeCommand(claude::workspaceArgs(ws.Title, claude::Permissions::Bypass), doubleQuoted);
    return "$Host.UI.RawUI.WindowTitle = " + doubleQuoted(ws.Title) + "\n\tWrite-Host " +
           doubleQuoted("=== " + ws.Title + " ===") + " -ForegroundColor Cyan\n\tWrite-Host " +
           doubleQuoted("Prompt: " + ws.Prompt) + " -ForegroundColor Yellow\n\tcd " +
           doubleQuoted(ws.Dir) + "\n\t" + claudeLine;
  }
  return joinAnd({
      kBashSetTitle + doubleQuoted(ws.Title),
      "echo " + doubleQuoted("=== " + ws.Title + " ==="),
      "echo " + doubleQuoted("Prompt: " + ws.Prompt),
      "cd " + doubleQuoted(ws.Dir),
      claudeCommand(claude::workspaceArgs(ws.Title, claude::Permissions::Ask), doubleQuoted),
  });
}

std::string buildLaunchScript(const Workspace& ws) {
  return workspaceScript(ws, launchMode() == LaunchMode::WindowsTerminal ? ScriptShell::PowerShell
                                                                         : ScriptShell::Bash);
}

std::string resumeTitle(const std::string& id, const std::string& customTitle) {
  if (!customTitle.empty()) return customTitle;
  return id.substr(0, 8);
}

std::string resumeScript(const std::string& id, const std::string& cwd,
                         const std::string& customTitle, ScriptShell shell) {
  const std::string title = resumeTitle(id, customTitle);
  if (shell == ScriptShell::PowerShell) {
    return "$Host.UI.RawUI.WindowTitle = " + psLiteral("resume: " + title) + "\n\tWrite-Host " +
           psLiteral("=== Resuming: " + title + " ===") +
           " -ForegroundColor Cyan\n\tSet-Location -LiteralPath " + psLiteral(cwd) + "\n\t" +
           claudeCommand(claude::resumeArgs(id, claude::Permissions::Bypass), psLiteral);
  }
  return joinAnd({
      kBashSetTitle + bashLiteral("resume: " + title),
      "echo " + bashLiteral("=== Resuming: " + title + " ==="),
      "cd -- " + bashLiteral(cwd),
      claudeCommand(claude::resumeArgs(id, claude::Permissions::Ask), bashLiteral),
  });
}

std::string newSessionScript(const std::string& dir, const std::string& title, ScriptShell shell) {
  if (shell == ScriptShell::PowerShell) {
    const std::string claudeLine = claudeCommand(claude::newSessionArgs(), psLiteral);
    return "$Host.UI.RawUI.WindowTitle = " + psLiteral(title) + "\n\t\tWrite-Host " +
           psLiteral("=== New Session @ " + dir + " ===") +
           " -ForegroundColor Cyan\n\t\tSet-Location -LiteralPath " + psLiteral(dir) + "\n\t\t" +
           claudeLine;
  }
  return joinAnd({
      kBashSetTitle + bashLiteral(title),
      "echo " + bashLiteral("=== New Session @ " + dir + " ==="),
      "cd -- " + bashLiteral(dir),
      claudeCommand(claude::newSessionArgs(), bashLiteral),
  });
}

std::string lastPathElement(const std::string& dir, ScriptShell shell) {
  const bool windows = shell == ScriptShell::PowerShell;
  auto isSep = [&](char c) { return c == '/' || (windows && c == '\\'); };
  std::string_view p = dir;
  if (windows && p.size() >= 2 && p[1] == ':') p.remove_prefix(2);  // the drive
  if (p.empty()) return ".";
  while (!p.empty() && isSep(p.back())) p.remove_suffix(1);
  if (p.empty()) return windows ? "\\" : "/";
  std::size_t i = p.size();
  while (i > 0 && !isSep(p[i - 1])) --i;
  return std::string(p.substr(i));
}

void resumeSession(const std::string& id, const std::string& cwd, const std::string& customTitle) {
  const std::string winCwd = toBackslashes(cwd);
  launchInWtWithTitle(winCwd, "", resumeScript(id, winCwd, customTitle, ScriptShell::PowerShell));
}

tui::Cmd LaunchWorkspace(Model& m, const Workspace& ws) {
  std::vector<std::string> handOver;
  launchWorkspaceInto(m, ws, handOver);
  return handOverCmd(std::move(handOver));
}

tui::Cmd launchSelected(Model& m) {
  std::vector<std::string> handOver;
  bool any = false;
  for (const auto& e : m.selected) any = any || isMember(e);
  if (any) {
    std::string titles;
    for (const auto& e : m.selected) {
      if (!isMember(e) || e.first < 0 ||
          static_cast<std::size_t>(e.first) >= workspace::AllWorkspaces.size()) {
        continue;
      }
      const Workspace& ws = workspace::AllWorkspaces[static_cast<std::size_t>(e.first)];
      launchWorkspaceInto(m, ws, handOver);
      if (!titles.empty()) titles += ", ";
      titles += ws.Title;
    }
    m.launched = titles;
    m.selected = {};
    return handOverCmd(std::move(handOver));
  }
  if (m.activeGroup < 0 || static_cast<std::size_t>(m.activeGroup) >= workspace::Groups.size()) {
    return {};
  }
  const auto list = workspace::WorkspacesByGroup(
      workspace::Groups[static_cast<std::size_t>(m.activeGroup)].Label);
  if (m.cursor < 0 || static_cast<std::size_t>(m.cursor) >= list.size()) return {};
  const Workspace& ws = list[static_cast<std::size_t>(m.cursor)];
  launchWorkspaceInto(m, ws, handOver);
  m.launched = ws.Title;
  return handOverCmd(std::move(handOver));
}

tui::Cmd launchByInput(Model& m) {
  const std::string buf = std::exchange(m.inputBuf, std::string());
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), n, 10);
  if (buf.empty() || ec != std::errc() || end != buf.data() + buf.size()) return {};
  const auto ws = workspace::FindByNumber(n);
  if (!ws) return {};
  tui::Cmd cmd = LaunchWorkspace(m, *ws);
  m.launched = ws->Title;
  return cmd;
}

tui::Cmd resumeSelected(Model& m) {
  const history::SessionPtr s = currentSession(m);
  if (!s) return {};
  return resumeSessionOf(m, *s);
}

tui::Cmd resumeSessionOf(Model& m, const history::Session& session) {
  const history::Session* s = &session;
  tui::Cmd cmd;
  const LaunchMode mode = launchMode();
  if (mode == LaunchMode::WindowsTerminal) {
    // Runs on a worker of its own so the key handler returns at once; it
    // gets copies and never touches the model.
    cmd = [id = s->ID, cwd = s->Cwd, title = s->CustomTitle]() -> std::optional<tui::Msg> {
      resumeSession(id, cwd, title);
      return std::nullopt;
    };
  } else {
    m.pendingCmd = resumeScript(s->ID, s->Cwd, s->CustomTitle, ScriptShell::Bash);
    if (mode == LaunchMode::Tmux) {
      launchInTmuxWindow(s->Cwd, "resume: " + resumeTitle(s->ID, s->CustomTitle), m.pendingCmd);
    } else {
      cmd = handOverCmd({m.pendingCmd});
    }
  }
  m.launched = "resume: " + s->CustomTitle;
  return cmd;
}

tui::Cmd newSessionFromHistory(Model& m) {
  std::string dir;
  if (const history::SessionPtr s = currentSession(m)) {
    dir = s->Cwd;
  } else {
    dir = currentDirCwd(m);
  }
  if (dir.empty()) return {};
  const LaunchMode mode = launchMode();
  const ScriptShell shell =
      mode == LaunchMode::WindowsTerminal ? ScriptShell::PowerShell : ScriptShell::Bash;
  if (shell == ScriptShell::PowerShell) dir = toBackslashes(dir);
  const std::string base = lastPathElement(dir, shell);
  const std::string title = base + " - new";
  tui::Cmd cmd;
  if (mode == LaunchMode::WindowsTerminal) {
    launchInWtWithTitle(dir, title, newSessionScript(dir, title, shell));
  } else {
    m.pendingCmd = newSessionScript(dir, title, shell);
    if (mode == LaunchMode::Tmux) {
      launchInTmuxWindow(dir, title, m.pendingCmd);
    } else {
      cmd = handOverCmd({m.pendingCmd});
    }
  }
  m.launched = "new: " + base;
  return cmd;
}

}  // namespace korvel::app
