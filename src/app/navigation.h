#pragma once
// What the rows of the history tab are: the directory column's rows as
// values (`DirRow`) and the session list of each, derived from the model's
// cursors and the scan's projects. Keys, mouse and view all go through
// these, so none of them counts offsets into `DirCursor` on its own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/model.h"

namespace korvel::app {

// The workspace tab's tabs column: the groups in catalogue order, then the
// history tab's entry, as rows 0 to groupCount().
std::int64_t groupCount();
// The row `wsTabCur` stands on.
std::int64_t tabsRow(const Model& m);
// The `wsTabCur` of a row: its group, or none for the history entry (row
// groupCount() or past it).
std::optional<std::int64_t> tabsEntry(std::int64_t row);

enum class DirRowKind {
  All,        // "全部": every session
  Recent,     // "最近": every session, the last active first
  Favorites,  // "★ 收藏": the starred sessions
  Project,    // one working directory
  Workspace,  // "工作空间": goes back to the workspace tab; holds no sessions
};

struct DirRow {
  DirRowKind kind = DirRowKind::All;
  std::size_t project = 0;  // Project: its index in HistoryState::Projects

  friend bool operator==(const DirRow&, const DirRow&) = default;
};

// How many sessions of project `project` (an index into Projects) pass the
// filter: all of them while no filter is set.
std::size_t shownCount(const Model& m, std::size_t project);

// HistoryState::recent made again from the projects: every session, the
// latest last activity first (the session ID orders equal times).
void sortRecent(Model& m);
// HistoryState::recent, or the same order made now when it was not made for
// the projects on show (a model built without a scan).
std::vector<history::SessionPtr> recentOrder(const Model& m);

// The directory column top to bottom: 全部, 最近, ★ 收藏, the projects in scan
// order (with a filter set, only those with a session that passes),
// 工作空间. Empty while there are no projects.
std::vector<DirRow> dirRows(const Model& m);

// The row DirCursor stands on; none when it stands outside the rows.
std::optional<DirRow> currentDirRow(const Model& m);

// The sessions a directory row lists (those that pass the filter), newest
// first within each project,
// without copying the scan's lists: "全部" can hold tens of thousands of
// sessions and a frame must not copy them to draw the few on screen. Valid
// while the model's projects and favourites are unchanged.
class SessionList {
 public:
  SessionList(const Model& m, const std::optional<DirRow>& row);

  std::int64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // 0 <= i < size()
  const history::SessionPtr& at(std::int64_t i) const;
  // The row of the session with this ID; none when it is not listed.
  // `likely`, when given, is the address of the session looked for when it
  // was last seen (the cursor's own, usually still listed): it is tried
  // first, which reads no other session's ID.
  std::optional<std::int64_t> indexOf(const std::string& id, std::uintptr_t likely = 0) const;

 private:
  // A run of rows: `sessions` whole, or the positions in it that `pick` lists.
  struct Part {
    const std::vector<history::SessionPtr>* sessions = nullptr;
    const std::vector<std::uint32_t>* pick = nullptr;
    std::size_t size() const { return pick ? pick->size() : sessions->size(); }
    const history::SessionPtr& operator[](std::size_t k) const {
      return (*sessions)[pick ? (*pick)[k] : k];
    }
  };
  Part shownPart(const Model& m, std::size_t project) const;

  std::vector<Part> parts_;
  std::vector<std::int64_t> starts_;  // first row of each part
  std::vector<history::SessionPtr> owned_;
  std::int64_t size_ = 0;
};

// The session list of the highlighted directory row, copied.
std::vector<history::SessionPtr> currentSessions(const Model& m);

// The session at SessCursor, clamping SessCursor to the list (kept in `m`).
history::SessionPtr currentSession(Model& m);

// The Dir of the highlighted project row, or empty.
std::string currentDirCwd(const Model& m);

}  // namespace korvel::app
