#include "app/keys.h"

#include <cstddef>
#include <cstdint>

#include "app/commands.h"
#include "app/deletion.h"
#include "app/filter.h"
#include "app/keep.h"
#include "app/launch.h"
#include "app/navigation.h"
#include "app/reader.h"
#include "app/schedule.h"
#include "history/favorites.h"
#include "workspace/workspace.h"

namespace korvel::app {

namespace {

// The active group's workspaces; none when the history tab is on show or the
// group index is out of range.
std::vector<workspace::Workspace> activeWorkspaces(const Model& m) {
  if (m.activeGroup < 0 || m.activeGroup >= groupCount()) return {};
  return workspace::WorkspacesByGroup(
      workspace::Groups[static_cast<std::size_t>(m.activeGroup)].Label);
}

bool isDigitKey(const std::string& key) {
  return key.size() == 1 && key[0] >= '0' && key[0] <= '9';
}

// "space" in the workspace list: the cursor's workspace joins or leaves the
// selection for a joint launch.
void toggleSelected(Model& m) {
  auto list = activeWorkspaces(m);
  if (m.cursor < 0 || m.cursor >= static_cast<std::int64_t>(list.size())) return;
  const std::int64_t index = list[static_cast<std::size_t>(m.cursor)].Index;
  if (m.selected.erase(index) == 0) m.selected.insert(index);
}

}  // namespace

tui::Cmd handleKey(Model& m, const std::string& key) {
  // A question about resuming a live session takes the next key.
  if (!m.history.confirmResume.empty() && key != "ctrl+c") return answerResume(m, key);
  if (m.reader) return key == "ctrl+c" ? tui::Quit() : handleReaderKey(m, key);
  // The open query line takes every key, digits and letters included.
  if (m.IsHistoryTab() && m.history.filter.editing && key != "ctrl+c")
    return handleQueryKey(m, key);
  // The deletion's question takes the next key, whatever it is.
  if (m.history.deletion.asking && key != "ctrl+c") return answerDelete(m, key);
  if (m.history.keep.asking && key != "ctrl+c") return answerLetGo(m, key);
  if (m.IsHistoryTab() && m.history.deletion.cleanup.open && key != "ctrl+c" && key != "q")
    return handleCleanupKey(m, key);
  if (key == "q") return tui::Quit();
  if (key == "u" && m.update.Available && !m.update.Updating) {
    m.update.Updating = true;
    return SelfUpdateCmd(m.update.DownloadURL, m.update.SHA256, m.update.NewVersion,
                         m.update.FileSize);
  }
  if (key == "ctrl+c") return tui::Quit();
  // "1" and "2" switch tabs, unless a number is being typed: then they are
  // its digits (a number that starts with 1 or 2 is typed after a 0).
  const bool typingNumber = !m.IsHistoryTab() && !m.inputBuf.empty();
  if (key == "1" && !typingNumber) return showWorkspaceTab(m);
  if (key == "2" && !typingNumber) return showHistoryTab(m);
  if (m.IsHistoryTab()) return handleHistoryKey(m, key);
  return handleWorkspaceKey(m, key);
}

tui::Cmd showWorkspaceTab(Model& m) {
  if (m.IsHistoryTab()) {
    m.tab = Tab::Workspace;
    m.activeGroup = 0;
    m.resetCursor();
    m.wsFocus = WorkspaceFocus::Workspaces;
  }
  return {};
}

tui::Cmd showHistoryTab(Model& m) {
  if (m.IsHistoryTab()) return {};
  m.tab = Tab::History;
  m.resetCursor();
  m.wsFocus = WorkspaceFocus::Workspaces;
  return onTabSwitch(m);
}

tui::Cmd handleWorkspaceKey(Model& m, const std::string& key) {
  const bool tabsFocused = m.wsFocus == WorkspaceFocus::Groups;
  if (key == "h" || key == "left") {
    if (!tabsFocused) m.wsFocus = WorkspaceFocus::Groups;
  } else if (key == "l" || key == "right") {
    if (tabsFocused) m.wsFocus = WorkspaceFocus::Workspaces;
  } else if (key == "tab" || key == "shift+tab") {
    m.wsFocus = tabsFocused ? WorkspaceFocus::Workspaces : WorkspaceFocus::Groups;
  } else if (key == "k" || key == "up") {
    if (tabsFocused)
      moveGroupCursor(m, -1);
    else
      moveCursor(m, -1);
  } else if (key == "j" || key == "down") {
    if (tabsFocused)
      moveGroupCursor(m, +1);
    else
      moveCursor(m, +1);
  } else if (key == "enter") {
    if (!m.inputBuf.empty()) return launchByInput(m);
    if (!tabsFocused) return launchSelected(m);
    if (m.wsTabCur) {
      // The list cursor belongs to the group it was moved in; in another
      // group it could point past the end.
      if (m.activeGroup != *m.wsTabCur) m.cursor = 0;
      m.activeGroup = *m.wsTabCur;
      m.wsFocus = WorkspaceFocus::Workspaces;
      return {};
    }
    m.tab = Tab::History;
    m.resetCursor();
    return onTabSwitch(m);
  } else if (isDigitKey(key)) {
    m.inputBuf += key;
  } else if (key == "esc") {
    m.inputBuf.clear();
  } else if (key == "backspace") {
    if (!m.inputBuf.empty()) m.inputBuf.pop_back();
  } else if (key == "space") {
    if (!tabsFocused) toggleSelected(m);
  }
  return {};
}

tui::Cmd handleHistoryKey(Model& m, const std::string& key) {
  auto& h = m.history;
  const bool dirsFocused = h.FocusPanel == HistoryFocus::Dirs;
  if (key == "h" || key == "left" || key == "shift+tab") {
    if (!dirsFocused) h.FocusPanel = HistoryFocus::Dirs;
  } else if (key == "l" || key == "right" || key == "tab") {
    if (dirsFocused) h.FocusPanel = HistoryFocus::Sessions;
    // The view asks for Tab to load the sessions, so the first Tab loads them.
    if (key == "tab") return onTabSwitch(m);
  } else if (key == "k" || key == "up") {
    if (dirsFocused)
      moveHistoryDir(m, -1);
    else
      moveHistorySess(m, -1);
  } else if (key == "j" || key == "down") {
    if (dirsFocused)
      moveHistoryDir(m, +1);
    else
      moveHistorySess(m, +1);
  } else if (key == "enter") {
    if (dirsFocused) {
      const auto row = currentDirRow(m);
      if (row && row->kind == DirRowKind::Workspace) {
        m.tab = Tab::Workspace;
        m.activeGroup = 0;
        m.resetCursor();
        m.wsTabCur = tabsEntry(0);
        m.wsFocus = WorkspaceFocus::Workspaces;
      }
      h.FocusPanel = HistoryFocus::Sessions;
      return {};
    }
    if (currentSession(m)) return resumeSelected(m);
  } else if (key == "v") {
    // The filter's words are what the user is looking for: the reader
    // highlights them and opens at the first.
    return openReader(m, currentSession(m), m.history.filter.query);
  } else if (key == "f") {
    toggleFavorite(m);
    // A starred session is kept without asking (unless `keep: starred` is off).
    const history::SessionPtr s = currentSession(m);
    if (s && !s->Kept && !m.history.keep.running && workspace::Keep.Starred &&
        m.history.Favorites && m.history.Favorites->count(s->ID) > 0) {
      m.history.keep.running = true;
      return keepSessionCmd(s);
    }
  } else if (key == "a") {
    return toggleKeep(m);
  } else if (key == "d") {
    return askDelete(m);
  } else if (key == "D") {
    return openCleanup(m);
  } else if (key == "z") {
    return undoDeletion(m);
  } else if (key == "n") {
    return newSessionFromHistory(m);
  } else if (key == "r" || key == "f5") {
    return startScan(m);
  } else if (key == "p") {
    return toggleSummaryPause(m);
  } else if (key == "/") {
    if (h.Loaded || h.Scanning) openQueryLine(m);
  } else if (key == "esc") {
    escapeFilter(m);
  }
  return {};
}

void moveCursor(Model& m, int dir) {
  const auto n = static_cast<std::int64_t>(activeWorkspaces(m).size());
  if (n == 0) return;
  m.cursor += dir;
  if (m.cursor < 0) m.cursor = n - 1;
  if (m.cursor >= n) m.cursor = 0;
}

void moveGroupCursor(Model& m, int dir) {
  const std::int64_t total = groupCount() + 1;
  // A cursor outside the rows (never set by the keys) is brought back in
  // range rather than carried along by the modulo.
  m.wsTabCur = tabsEntry(((tabsRow(m) + dir) % total + total) % total);
  if (m.wsTabCur) m.activeGroup = *m.wsTabCur;
  m.resetCursor();
}

void moveHistoryDir(Model& m, int dir) {
  auto& h = m.history;
  const auto n = static_cast<std::int64_t>(dirRows(m).size());
  if (n == 0) return;
  h.DirCursor += dir;
  if (h.DirCursor < 0) h.DirCursor = n - 1;
  if (h.DirCursor >= n) h.DirCursor = 0;
  h.SessCursor = 0;
}

void moveHistorySess(Model& m, int dir) {
  const auto n = SessionList(m, currentDirRow(m)).size();
  if (n == 0) return;
  auto& cur = m.history.SessCursor;
  cur += dir;
  if (cur < 0) cur = n - 1;
  if (cur >= n) cur = 0;
}

void toggleFavorite(Model& m) {
  auto& favs = m.history.Favorites;
  if (!favs) favs = history::loadFavorites();
  history::SessionPtr s = currentSession(m);
  if (!s) return;
  m.history.unsavedFavorites[s->ID] = favs->count(s->ID) == 0;
  storeFavorites(m);
  // The starred sessions that pass the filter are kept with it.
  if (m.history.filter.active()) applyFilter(m);
}

}  // namespace korvel::app
