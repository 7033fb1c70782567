/*
 * Turns a choice in either tab into launch requests and passes them through one gate, `launch`,
 * which checks the directories and then calls the launcher. An empty optional from it means
 * nothing started, so callers return early and their success text does not cover the error.
 * Resuming has two detours before that gate: a live session waits for an answer, held by ID in
 * `confirmResume`, and a session left only in its kept copy has its file put back first.
 */
#include "app/launch.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "app/keep.h"
#include "app/launcher.h"
#include "app/navigation.h"
#include "app/schedule.h"
#include "platform/fs.h"

#include <fmt/format.h>

namespace korvel::app {
namespace {

using workspace::Workspace;

LaunchRequest requestOf(const Workspace& ws) {
  return workspaceRequest(ws.Dir, ws.Title, ws.Prompt);
}

// Whether `dir` is known to be gone. A workspace's directory may use the
// shell's expansions ($HOME, %USERPROFILE%), which only the shell knows: it
// is not judged here.
bool dirGone(const LaunchRequest& req) {
  if (req.dir.empty()) return false;
  // With a workspace, `$HOME/app` is let through unchecked; a session's directory is a literal
  // path, so `/tmp/a$b` is looked up as it stands.
  if (!fromSessionStore(req.action) && req.dir.find_first_of("$%`") != std::string::npos)
    return false;
  return !launchDirExists(req.dir);
}

// Hands `reqs` to `to`; the bash command line, if any, becomes the pending
// command. None when a directory to launch in is gone: nothing is launched
// and the status line says which.
std::optional<tui::Cmd> launch(Model& m, const Launcher& to,
                               const std::vector<LaunchRequest>& reqs) {
  // All directories are checked before the launcher is called, so one missing directory in a joint
  // launch of three starts none of them.
  for (const auto& req : reqs) {
    if (dirGone(req)) {
      m.launched = StatusMessage::failed("directory not found: " + req.dir);
      return std::nullopt;
    }
  }
  Launched done = to.launch(reqs);
  // An empty command line leaves an earlier pending command in place.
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
  auto cmd = launch(m, launcher(), {requestOf(ws)});
  if (!cmd) return {};
  m.launched = StatusMessage::done(ws.Title);
  return std::move(*cmd);
}

tui::Cmd launchSelected(Model& m) {
  if (!m.selected.empty()) {
    std::vector<LaunchRequest> reqs;
    std::string titles;
    for (const std::int64_t index : m.selected) {
      // Selected indexes outside the list are skipped, so a stale one does not stop the others.
      if (index < 0 || static_cast<std::size_t>(index) >= workspace::AllWorkspaces.size()) continue;
      const Workspace& ws = workspace::AllWorkspaces[static_cast<std::size_t>(index)];
      reqs.push_back(requestOf(ws));
      if (!titles.empty()) titles += ", ";
      titles += ws.Title;
    }
    auto cmd = launch(m, launcher(), reqs);
    if (!cmd) return {};
    m.launched = StatusMessage::done(titles);
    // Cleared once the launch went through; after a missing directory the selection stays for
    // another try.
    m.selected = {};
    return std::move(*cmd);
  }
  if (m.activeGroup < 0 || static_cast<std::size_t>(m.activeGroup) >= workspace::Groups.size()) {
    return {};
  }
  const auto list = workspace::WorkspacesByGroup(
      workspace::Groups[static_cast<std::size_t>(m.activeGroup)].Label);
  if (m.cursor < 0 || static_cast<std::size_t>(m.cursor) >= list.size()) return {};
  return LaunchWorkspace(m, list[static_cast<std::size_t>(m.cursor)]);
}

tui::Cmd launchByInput(Model& m) {
  const std::string buf = std::exchange(m.inputBuf, std::string());
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), n, 10);
  // The whole buffer must be one number that fits 64 bits: `007` gives 7, while twenty nines
  // overflow, set `ec` and launch nothing.
  if (buf.empty() || ec != std::errc() || end != buf.data() + buf.size()) return {};
  const auto ws = workspace::FindByNumber(n);
  if (!ws) return {};
  return LaunchWorkspace(m, *ws);
}

tui::Cmd resumeSelected(Model& m) {
  const history::SessionPtr s = currentSession(m);
  if (!s) return {};
  return resumeAsking(m, *s);
}

tui::Cmd resumeAsking(Model& m, const history::Session& s) {
  if (!isLive(m, s)) return resumeSessionOf(m, s);
  m.history.confirmResume = s.ID;
  // A file time ahead of `now` would give a negative age: with now at 100 and a time of 103 the
  // text says 0, not -3.
  const std::int64_t ago = std::max<std::int64_t>(0, m.history.now - s.ModTime.sec);
  const std::string ask = fmt::format(
      "written {} s ago, probably open in another tab: resume here too? y/Enter: yes, any other "
      "key: no",
      ago);
  if (m.reader) {
    m.reader->message = ask;
  } else {
    m.launched = StatusMessage::question(ask);
  }
  return {};
}

tui::Cmd answerResume(Model& m, const std::string& key) {
  // Taking the ID out ends the question whatever the key. The session is then looked up afresh, as
  // a scan may have replaced the list; if it is no longer there, nothing is resumed.
  const std::string id = std::exchange(m.history.confirmResume, std::string());
  if (key == "y" || key == "enter") {
    for (const auto& p : m.history.Projects) {
      for (const auto& s : p->Sessions) {
        if (s->ID == id) return resumeSessionOf(m, *s);
      }
    }
  }
  return {};
}

tui::Cmd resumeSessionOf(Model& m, const history::Session& s) {
  // claude resumes only what is in its store: a kept session whose file it
  // deleted is put back first (then resumed, handleKeptPutBack).
  if (s.KeptOnly) {
    m.launched = StatusMessage::done("putting back: " + s.DisplayTitle());
    return putBackAndResumeCmd(s);
  }
  auto cmd = launch(m, launcher(), {resumeRequest(s.ID, s.Cwd, s.CustomTitle)});
  if (!cmd) return {};
  m.launched = StatusMessage::done("resume: " + s.CustomTitle);
  return std::move(*cmd);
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
  // The name is split by the rules of the launcher's shell: `/srv/app` gives the title `app -
  // new`.
  const std::string base = lastPathElement(dir, to.shell());
  auto cmd = launch(m, to, {newSessionRequest(dir, base + " - new")});
  if (!cmd) return {};
  m.launched = StatusMessage::done("new: " + base);
  return std::move(*cmd);
}

}  // namespace korvel::app
