// The history tab's session list is derived from the cursors on every call,
// so it always reflects the latest scan and favourites without a cache to
// invalidate.
#include "app/navigation.h"

#include <cstddef>

#include "history/favorites.h"

namespace korvel::app {

std::vector<history::SessionPtr> currentSessions(const Model& m) {
  const auto& projects = m.history.Projects;
  const std::int64_t dir = m.history.DirCursor;
  const auto p = static_cast<std::int64_t>(projects.size());
  if (dir == 0) {
    std::size_t total = 0;
    for (const auto& pd : projects) total += pd->Sessions.size();
    std::vector<history::SessionPtr> all;
    all.reserve(total);
    for (const auto& pd : projects) all.insert(all.end(), pd->Sessions.begin(), pd->Sessions.end());
    return all;
  }
  if (dir == 1) {
    if (!m.history.Favorites) return {};
    return history::collectFavorites(projects, *m.history.Favorites);
  }
  if (dir >= 2 && dir - 2 < p) return projects[static_cast<std::size_t>(dir - 2)]->Sessions;
  return {};
}

namespace {

// Clamps the session cursor to a list of `n` rows (n > 0) and returns it.
std::size_t clampSessCursor(Model& m, std::int64_t n) {
  if (m.history.SessCursor >= n) m.history.SessCursor = n - 1;
  // A negative cursor cannot come from the key handling; treat it as the top
  // rather than index out of range.
  if (m.history.SessCursor < 0) m.history.SessCursor = 0;
  return static_cast<std::size_t>(m.history.SessCursor);
}

}  // namespace

history::SessionPtr currentSession(Model& m) {
  const auto& projects = m.history.Projects;
  const std::int64_t dir = m.history.DirCursor;
  // "全部" is walked in place: the frame asks for the current session every
  // time it draws, and copying tens of thousands of pointers each frame is
  // wasted work.
  if (dir == 0) {
    std::size_t total = 0;
    for (const auto& pd : projects) total += pd->Sessions.size();
    if (total == 0) return nullptr;
    std::size_t i = clampSessCursor(m, static_cast<std::int64_t>(total));
    for (const auto& pd : projects) {
      if (i < pd->Sessions.size()) return pd->Sessions[i];
      i -= pd->Sessions.size();
    }
    return nullptr;
  }
  auto sessions = currentSessions(m);
  if (sessions.empty()) return nullptr;
  return sessions[clampSessCursor(m, static_cast<std::int64_t>(sessions.size()))];
}

std::string currentDirCwd(const Model& m) {
  const std::int64_t dir = m.history.DirCursor;
  const auto p = static_cast<std::int64_t>(m.history.Projects.size());
  if (dir >= 2 && dir - 2 < p) return m.history.Projects[static_cast<std::size_t>(dir - 2)]->Dir;
  return {};
}

}  // namespace korvel::app
