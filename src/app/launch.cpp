#include "app/launch.h"

#include <charconv>
#include <utility>
#include <vector>

#include "app/keep.h"
#include "app/launcher.h"
#include "app/navigation.h"

namespace korvel::app {
namespace {

using workspace::Workspace;

LaunchRequest requestOf(const Workspace& ws) {
  return workspaceRequest(ws.Dir, ws.Title, ws.Prompt);
}

// Hands `reqs` to `to`; the bash command line, if any, becomes the pending
// command.
tui::Cmd launch(Model& m, const Launcher& to, const std::vector<LaunchRequest>& reqs) {
  Launched done = to.launch(reqs);
  if (!done.commandLine.empty()) m.pendingCmd = std::move(done.commandLine);
  return std::move(done.cmd);
}

}  // namespace

std::string workspaceScript(const Workspace& ws, ScriptShell shell) {
  return launchScript(requestOf(ws), shell);
}

std::string resumeScript(const std::string& id, const std::string& cwd,
                         const std::string& customTitle, ScriptShell shell) {
  return launchScript(resumeRequest(id, cwd, customTitle), shell);
}

std::string newSessionScript(const std::string& dir, const std::string& title, ScriptShell shell) {
  return launchScript(newSessionRequest(dir, title), shell);
}

tui::Cmd LaunchWorkspace(Model& m, const Workspace& ws) {
  return launch(m, launcher(), {requestOf(ws)});
}

tui::Cmd launchSelected(Model& m) {
  if (!m.selected.empty()) {
    std::vector<LaunchRequest> reqs;
    std::string titles;
    for (const std::int64_t index : m.selected) {
      if (index < 0 || static_cast<std::size_t>(index) >= workspace::AllWorkspaces.size()) continue;
      const Workspace& ws = workspace::AllWorkspaces[static_cast<std::size_t>(index)];
      reqs.push_back(requestOf(ws));
      if (!titles.empty()) titles += ", ";
      titles += ws.Title;
    }
    tui::Cmd cmd = launch(m, launcher(), reqs);
    m.launched = StatusMessage::done(titles);
    m.selected = {};
    return cmd;
  }
  if (m.activeGroup < 0 || static_cast<std::size_t>(m.activeGroup) >= workspace::Groups.size()) {
    return {};
  }
  const auto list = workspace::WorkspacesByGroup(
      workspace::Groups[static_cast<std::size_t>(m.activeGroup)].Label);
  if (m.cursor < 0 || static_cast<std::size_t>(m.cursor) >= list.size()) return {};
  const Workspace& ws = list[static_cast<std::size_t>(m.cursor)];
  tui::Cmd cmd = LaunchWorkspace(m, ws);
  m.launched = StatusMessage::done(ws.Title);
  return cmd;
}

tui::Cmd launchByInput(Model& m) {
  const std::string buf = std::exchange(m.inputBuf, std::string());
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), n, 10);
  if (buf.empty() || ec != std::errc() || end != buf.data() + buf.size()) return {};
  const auto ws = workspace::FindByNumber(n);
  if (!ws) return {};
  tui::Cmd cmd = LaunchWorkspace(m, *ws);
  m.launched = StatusMessage::done(ws->Title);
  return cmd;
}

tui::Cmd resumeSelected(Model& m) {
  const history::SessionPtr s = currentSession(m);
  if (!s) return {};
  return resumeSessionOf(m, *s);
}

tui::Cmd resumeSessionOf(Model& m, const history::Session& s) {
  // claude resumes only what is in its store: a kept session whose file it
  // deleted is put back first (then resumed, handleKeptPutBack).
  if (s.KeptOnly) {
    m.launched = StatusMessage::done("putting back: " + s.DisplayTitle());
    return putBackAndResumeCmd(s);
  }
  tui::Cmd cmd = launch(m, launcher(), {resumeRequest(s.ID, s.Cwd, s.CustomTitle)});
  m.launched = StatusMessage::done("resume: " + s.CustomTitle);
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
  const Launcher& to = launcher();
  const std::string base = lastPathElement(dir, to.shell());
  tui::Cmd cmd = launch(m, to, {newSessionRequest(dir, base + " - new")});
  m.launched = StatusMessage::done("new: " + base);
  return cmd;
}

}  // namespace korvel::app
