// The history tab's rows are derived from the cursors on every call, so they
// always reflect the latest scan and favourites without a cache to
// invalidate.
#include "app/navigation.h"

#include <algorithm>
#include <cstddef>

#include "workspace/workspace.h"

namespace korvel::app {

std::int64_t groupCount() { return static_cast<std::int64_t>(workspace::Groups.size()); }

// With 4 groups, group 2 is row 2 and the history entry, held as none, is row 4. tabsEntry is the
// inverse.
std::int64_t tabsRow(const Model& m) { return m.wsTabCur.value_or(groupCount()); }

std::optional<std::int64_t> tabsEntry(std::int64_t row) {
  if (row >= groupCount()) return std::nullopt;
  return row;
}

namespace {

// The filter's positions for the project; none while no filter is set (or
// it was not applied to this project list yet).
const std::vector<std::uint32_t>* filteredSessions(const Model& m, std::size_t project) {
  const auto& f = m.history.filter;
  // Null means the whole session list counts, while a pointer to an empty vector means that no
  // session passes; callers must keep the two apart. The size check also keeps the index below
  // within `shown`.
  if (!f.active() || f.shown.size() != m.history.Projects.size()) return nullptr;
  return &f.shown[project];
}

}  // namespace

// `project` is not checked here and must be below Projects.size().
std::size_t shownCount(const Model& m, std::size_t project) {
  if (const auto* shown = filteredSessions(m, project)) return shown->size();
  return m.history.Projects[project]->Sessions.size();
}

namespace {

// Sorts small keys that point into `recent` instead of the shared pointers, and asks for each last
// activity once. `recent` must not change after the keys are made, or their pointers would dangle.
std::vector<history::SessionPtr> sortedByLastActivity(
    const std::vector<history::ProjectPtr>& projects) {
  std::vector<history::SessionPtr> recent;
  for (const auto& p : projects) recent.insert(recent.end(), p->Sessions.begin(), p->Sessions.end());
  struct Keyed {
    history::Instant last;
    const history::SessionPtr* s;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(recent.size());
  for (const auto& s : recent) keyed.push_back({s->LastActivity(), &s});
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Equal times fall back to the ID, since std::sort keeps no order among equals and the rows
    // could otherwise swap places.
    if (!a.last.sameInstant(b.last)) return a.last.after(b.last);
    return (*a.s)->ID < (*b.s)->ID;
  });
  std::vector<history::SessionPtr> sorted;
  sorted.reserve(keyed.size());
  for (const auto& k : keyed) sorted.push_back(*k.s);
  return sorted;
}

std::size_t sessionCount(const Model& m) {
  std::size_t n = 0;
  for (const auto& p : m.history.Projects) n += p->Sessions.size();
  return n;
}

}  // namespace

void sortRecent(Model& m) { m.history.recent = sortedByLastActivity(m.history.Projects); }

std::vector<history::SessionPtr> recentOrder(const Model& m) {
  // Only the counts are compared, so a change to a session's last activity has to be followed by
  // sortRecent to show up here.
  if (m.history.recent.size() == sessionCount(m)) return m.history.recent;
  return sortedByLastActivity(m.history.Projects);
}

std::vector<DirRow> dirRows(const Model& m) {
  const auto& projects = m.history.Projects;
  std::vector<DirRow> rows;
  if (projects.empty()) return rows;
  rows.reserve(projects.size() + 3);
  rows.push_back({DirRowKind::All});
  rows.push_back({DirRowKind::Recent});
  rows.push_back({DirRowKind::Favorites});
  for (std::size_t i = 0; i < projects.size(); ++i) {
    // A filter hides the directories where no session passes.
    const auto* shown = filteredSessions(m, i);
    // The row keeps the index into Projects, which differs from its place in the column. If the
    // middle one of 3 projects is hidden, rows 3 and 4 are projects 0 and 2, and the workspace row
    // is 5.
    if (!shown || !shown->empty()) rows.push_back({DirRowKind::Project, i});
  }
  rows.push_back({DirRowKind::Workspace});
  return rows;
}

std::optional<DirRow> currentDirRow(const Model& m) {
  const std::int64_t cur = m.history.DirCursor;
  auto rows = dirRows(m);
  if (cur < 0 || cur >= static_cast<std::int64_t>(rows.size())) return std::nullopt;
  return rows[static_cast<std::size_t>(cur)];
}

SessionList::SessionList(const Model& m, const std::optional<DirRow>& row) {
  // Without a row there are no parts, so the list is empty and at() must not be called.
  if (!row) return;
  const auto& projects = m.history.Projects;
  switch (row->kind) {
    case DirRowKind::All:
      parts_.reserve(projects.size());
      for (std::size_t p = 0; p < projects.size(); ++p) parts_.push_back(shownPart(m, p));
      break;
    case DirRowKind::Recent:
      if (const auto& f = m.history.filter; f.active() && f.shown.size() == projects.size()) {
        parts_.push_back({&f.recent, nullptr});
      } else if (m.history.recent.size() == sessionCount(m)) {
        parts_.push_back({&m.history.recent, nullptr});
      } else {
        // The part refers to this object's own `owned_`, so that vector has to stay in place for
        // as long as the rows are read.
        owned_ = recentOrder(m);
        parts_.push_back({&owned_, nullptr});
      }
      break;
    case DirRowKind::Favorites:
      // The filter's ready-made list serves only while the favourites equal the set it was made
      // from. After a star is given or taken away, the rows are gathered below instead, through
      // shownPart, so the filter still applies.
      if (const auto& f = m.history.filter; f.active() && f.shown.size() == projects.size() &&
                                            m.history.Favorites &&
                                            *m.history.Favorites == f.favoritesOf) {
        parts_.push_back({&f.favorites, nullptr});
        break;
      }
      if (m.history.Favorites && !m.history.Favorites->empty()) {
        for (std::size_t p = 0; p < projects.size(); ++p) {
          const Part part = shownPart(m, p);
          for (std::size_t k = 0; k < part.size(); ++k) {
            if (m.history.Favorites->count(part[k]->ID)) owned_.push_back(part[k]);
          }
        }
      }
      // Added even when nothing was gathered; an empty part adds no rows.
      parts_.push_back({&owned_, nullptr});
      break;
    case DirRowKind::Project:
      if (row->project < projects.size()) parts_.push_back(shownPart(m, row->project));
      break;
    case DirRowKind::Workspace:
      break;
  }
  starts_.reserve(parts_.size());
  // Parts of 2, 0 and 3 sessions start at rows 0, 2 and 2, and the size becomes 5. The starts
  // never decrease, which the binary search in at() relies on.
  for (const auto& part : parts_) {
    starts_.push_back(size_);
    size_ += static_cast<std::int64_t>(part.size());
  }
}

SessionList::Part SessionList::shownPart(const Model& m, std::size_t project) const {
  return {&m.history.Projects[project]->Sessions, filteredSessions(m, project)};
}

// Finds the part by binary search, then the offset within it. With starts 0, 2 and 2, row 1 is
// offset 1 in the first part, and row 2 is offset 0 in the third, past the empty one. An `i`
// outside the rows is not caught.
const history::SessionPtr& SessionList::at(std::int64_t i) const {
  // The last part whose first row is at or before `i` (empty parts share
  // their first row with the next one).
  auto it = std::upper_bound(starts_.begin(), starts_.end(), i) - 1;
  const auto part = static_cast<std::size_t>(it - starts_.begin());
  return parts_[part][static_cast<std::size_t>(i - *it)];
}

// The first pass compares addresses and reads an ID only where one matches. If it finds nothing,
// or `likely` is 0, the second pass goes by ID alone and returns the first row that has it.
std::optional<std::int64_t> SessionList::indexOf(const std::string& id, std::uintptr_t likely) const {
  if (likely != 0) {
    for (std::size_t p = 0; p < parts_.size(); ++p) {
      const Part& part = parts_[p];
      for (std::size_t j = 0; j < part.size(); ++j) {
        // The ID is compared too: after a rescan another session may have
        // the address of one freed.
        if (reinterpret_cast<std::uintptr_t>(part[j].get()) == likely && part[j]->ID == id)
          return starts_[p] + static_cast<std::int64_t>(j);
      }
    }
  }
  for (std::size_t p = 0; p < parts_.size(); ++p) {
    const Part& part = parts_[p];
    for (std::size_t j = 0; j < part.size(); ++j) {
      if (part[j]->ID == id) return starts_[p] + static_cast<std::int64_t>(j);
    }
  }
  return std::nullopt;
}

// Copies the shared pointers, so the result keeps its sessions alive after the model's lists
// change, unlike a SessionList.
std::vector<history::SessionPtr> currentSessions(const Model& m) {
  const SessionList list(m, currentDirRow(m));
  std::vector<history::SessionPtr> out;
  out.reserve(static_cast<std::size_t>(list.size()));
  for (std::int64_t i = 0; i < list.size(); ++i) out.push_back(list.at(i));
  return out;
}

// Returns null for an empty list and leaves SessCursor as it was. Otherwise the cursor is
// corrected in the model too: 7 in a list of 3 becomes 2.
history::SessionPtr currentSession(Model& m) {
  const SessionList list(m, currentDirRow(m));
  if (list.empty()) return nullptr;
  auto& cur = m.history.SessCursor;
  if (cur >= list.size()) cur = list.size() - 1;
  // A negative cursor cannot come from the key handling; treat it as the top
  // rather than index out of range.
  if (cur < 0) cur = 0;
  return list.at(cur);
}

// The fixed rows have no directory and give an empty string. The index needs no check, as the row
// was just made from the same Projects.
std::string currentDirCwd(const Model& m) {
  const auto row = currentDirRow(m);
  if (!row || row->kind != DirRowKind::Project) return {};
  return m.history.Projects[row->project]->Dir;
}

}  // namespace korvel::app
