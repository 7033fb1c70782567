#include "app/schedule.h"

#include <cstddef>

#include <fmt/format.h>

#include "app/commands.h"
#include "history/favorites.h"
#include "history/summary.h"

namespace korvel::app {

namespace {

void writeToCache(const CacheWrite& w) {
  if (const auto& save = commandSeams().saveSummaryToCache)
    save(w.sessionID, w.summary, w.completed, w.pending);
}

history::SessionPtr findSession(const Model& m, const std::string& id) {
  for (const auto& p : m.history.Projects) {
    for (const auto& s : p->Sessions) {
      if (s->ID == id) return s;
    }
  }
  return nullptr;
}

// A scan loads the session cache when it starts and writes it back when it
// ends, so a summary written in between would be lost, or the two writes
// would overlap. Summaries that arrive while a scan runs are therefore held
// and written once no scan is running; the scan's own list, built before
// they arrived, gets them too.
void settleDeferredWrites(Model& m, const ScanCompleteMsg& msg) {
  auto& chain = m.summaries;
  if (chain.scansInFlight > 0) --chain.scansInFlight;
  std::vector<CacheWrite> kept;
  for (auto& w : chain.deferred) {
    // A file read afresh has changed since it was summarised: that summary
    // describes an older conversation.
    if (msg.UpdatedIDs.count(w.sessionID)) continue;
    if (auto s = findSession(m, w.sessionID); s && s->AISummary.empty()) {
      s->AISummary = w.summary;
      s->Completed = w.completed;
      s->Pending = w.pending;
    }
    kept.push_back(std::move(w));
  }
  chain.deferred.clear();
  if (chain.scansInFlight > 0) {
    chain.deferred = std::move(kept);
    return;
  }
  for (const auto& w : kept) writeToCache(w);
}

}  // namespace

tui::Cmd startScan(Model& m) {
  m.history.Scanning = true;
  ++m.summaries.scansInFlight;
  return ScanSessionsCmd();
}

tui::Cmd onTabSwitch(Model& m) {
  if (!m.IsHistoryTab() || m.history.Loaded || m.history.Scanning) return {};
  return startScan(m);
}

tui::Cmd handleScanComplete(Model& m, const ScanCompleteMsg& msg) {
  m.history.Projects = msg.Projects;
  m.history.Loaded = true;
  // Cleared by whichever scan lands first, even when another is still running.
  m.history.Scanning = false;
  if (!m.history.Favorites) m.history.Favorites = history::loadFavorites();
  settleDeferredWrites(m, msg);

  std::size_t sessions = 0;
  for (const auto& p : m.history.Projects) sessions += p->Sessions.size();
  m.launched =
      fmt::format("refreshed: {} projects, {} sessions", m.history.Projects.size(), sessions);

  // A file read afresh is a new version of its session: it may be summarised
  // again, once, even if an earlier version was already submitted this run.
  for (const auto& id : msg.UpdatedIDs) m.summaries.submitted.erase(id);

  if (msg.UpdatedIDs.empty()) return {};
  // A running chain walks the new list at its next request; a second chain
  // would only ask for the same sessions twice.
  if (m.summaries.running) return {};
  return nextSummaryCmd(m);
}

tui::Cmd handleSummaryResult(Model& m, const SummaryResultMsg& msg) {
  applySummary(m, msg.SessionID, msg.Summary, msg.Completed, msg.Pending);
  return nextSummaryCmd(m);
}

bool needSummary(const history::Session& s) { return s.AISummary.empty() && !s.FirstMsg.empty(); }

bool needDetail(const history::Session& s) {
  return !s.AISummary.empty() && s.Completed.empty() && s.Pending.empty();
}

tui::Cmd nextSummaryCmd(Model& m) {
  for (const auto& p : m.history.Projects) {
    for (const auto& s : p->Sessions) {
      if (!needSummary(*s) && !needDetail(*s)) continue;
      if (s->FilePath.empty() || history::isSummaryRun(*s)) continue;
      if (!m.summaries.submitted.insert(s->ID).second) continue;
      m.summaries.running = true;
      return generateSummaryCmd(s->FilePath, s->ID);
    }
  }
  m.summaries.running = false;
  return {};
}

void applySummary(Model& m, const std::string& sessionID, const std::string& summary,
                  const std::vector<std::string>& completed,
                  const std::vector<std::string>& pending) {
  if (summary.empty()) return;
  history::SessionPtr s = findSession(m, sessionID);
  if (!s) return;
  s->AISummary = summary;
  s->Completed = completed;
  s->Pending = pending;
  CacheWrite w{sessionID, summary, completed, pending};
  if (m.summaries.scansInFlight > 0) {
    m.summaries.deferred.push_back(std::move(w));
  } else {
    writeToCache(w);
  }
}

}  // namespace korvel::app
