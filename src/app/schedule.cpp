#include "app/schedule.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <cstddef>
#include <map>
#include <unordered_set>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/deletion.h"
#include "app/filter.h"
#include "app/navigation.h"
#include "app/usage_view.h"
#include "history/favorites.h"
#include "history/summary.h"
#include "history/own_files.h"
#include "history/summary_writer.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace korvel::app {

namespace {

// Hands summaries to the cache writer. Queuing is cheap and happens here,
// on the loop, so a summary is safe from the moment it is applied; the
// write itself (a load and a save of the whole cache) runs on a worker. The
// command is only made when no writer is running or already asked for: a
// running one picks up what is queued meanwhile in its next batch.
tui::Cmd storeInCache(std::vector<CacheWrite> writes) {
  const auto& seams = commandSeams();
  if (!seams.summaryQueue || writes.empty()) return {};
  bool startWriter = false;
  for (auto& w : writes) startWriter |= seams.summaryQueue->add(std::move(w));
  if (!startWriter) return {};
  return [queue = seams.summaryQueue,
          write = seams.saveSummariesToCache]() -> std::optional<tui::Msg> {
    queue->drain(write);
    std::vector<std::string> notices = history::takeNotices();
    if (notices.empty()) return std::nullopt;
    return tui::Msg(StoreNoticeMsg{std::move(notices)});
  };
}

// Both commands on one worker, `first` before `then`; the message is `then`'s.
tui::Cmd inTurn(tui::Cmd first, tui::Cmd then) {
  if (!first) return then;
  if (!then) return first;
  return [first = std::move(first), then = std::move(then)]() -> std::optional<tui::Msg> {
    first();
    return then();
  };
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
tui::Cmd settleDeferredWrites(Model& m, const ScanCompleteMsg& msg) {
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
      refreshSearchText(m, *s);
    }
    kept.push_back(std::move(w));
  }
  chain.deferred.clear();
  if (chain.scansInFlight > 0) {
    chain.deferred = std::move(kept);
    return {};
  }
  return storeInCache(std::move(kept));
}

std::int64_t nowSeconds() {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
  platform::nowUnix(sec, nsec);
  return sec;
}

// The queue has nothing left and nothing in flight: its line goes, and the
// next queue counts from 0 and runs.
void endQueue(SummaryChain& q) {
  q.running = false;
  q.current.clear();
  q.paused = false;
  q.done = 0;
  q.left = 0;
}

// Counts the sessions the queue would still take from the current list.
void recountQueue(Model& m) {
  const std::int64_t now = nowSeconds();
  std::int64_t left = 0;
  for (const auto& p : m.history.Projects) {
    for (const auto& s : p->Sessions) left += queueTakes(m, *s, now) ? 1 : 0;
  }
  m.summaries.left = m.summaries.settings.Background ? left : 0;
  if (!m.summaries.exists()) endQueue(m.summaries);
}

// The next look at the live marks, while a session is live or a changed
// one waits to be summarised: when the first of them ends.
tui::Cmd liveTick(Model& m) {
  // Only a watched store changes the marks; without one they stand as the
  // last scan left them.
  if (m.history.liveTickDue || !m.history.watch) return {};
  const std::int64_t now = m.history.now;
  std::int64_t first = 0;
  auto consider = [&](std::int64_t changed) {
    const std::int64_t ends = changed + kLiveSeconds + 1;
    if (ends > now && (first == 0 || ends < first)) first = ends;
  };
  for (const auto& s : m.history.recent) {
    // The last activity is never before the file's time: past the first
    // session that rested, none is live.
    if (s->LastActivity().sec <= now - kLiveSeconds) break;
    if (!s->ModTime.isZero()) consider(s->ModTime.sec);
  }
  for (const auto& [id, at] : m.summaries.changing) consider(at);
  if (first == 0) return {};
  m.history.liveTickDue = true;
  return liveTickCmd(std::chrono::seconds(first - now));
}

}  // namespace

tui::Cmd startScan(Model& m) {
  m.history.Scanning = true;
  ++m.summaries.scansInFlight;
  m.scanStatus.shown = false;
  return ScanSessionsCmd(++m.scanStatus.latest);
}

namespace {
tui::Cmd landProjects(Model& m, std::vector<history::ProjectPtr> projects,
                      const app::SearchTexts& texts, const std::unordered_set<std::string>& updated,
                      const ScanCompleteMsg* scan, bool firstPart = false);
}  // namespace

tui::Cmd handleScanProgress(Model& m, const ScanProgressMsg& msg) {
  tui::Cmd landed;
  if (msg.serial == m.scanStatus.latest && m.history.Scanning) {
    m.scanStatus.shown = true;
    m.scanStatus.done = msg.done;
    m.scanStatus.total = msg.total;
    // The newest sessions while the rest are read; never in place of a
    // whole list (a rescan's).
    if (msg.firstPart && (!m.history.Loaded || m.history.firstPartOnly)) {
      m.history.firstPartOnly = true;
      landed = landProjects(m, *msg.firstPart, {}, {}, nullptr, true);
    }
  }
  return tui::Batch({pollScanCmd(msg.scan, msg.serial), std::move(landed)});
}

tui::Cmd onTabSwitch(Model& m) {
  if (!m.IsHistoryTab() || m.history.Loaded || m.history.Scanning) return {};
  return startScan(m);
}

namespace {

// New projects in place of the old, from a scan or from files read again:
// the cursors follow their row and session, and the filter, the search
// index and the summary queue follow the new list.
// `scan`: the scan the projects come from, whose summaries held back are
// settled once its list is in place.
// `firstPart`: the newest sessions of a staged scan, the whole list still
// to come: the index refresh and the summary queue wait for it.
tui::Cmd landProjects(Model& m, std::vector<history::ProjectPtr> projects,
                      const app::SearchTexts& texts, const std::unordered_set<std::string>& updated,
                      const ScanCompleteMsg* scan, bool firstPart) {
  const CursorAnchor anchor = cursorAnchor(m);
  // The texts of the list going: when the new list's are folded on the
  // loop, an unchanged session's folded text is taken over.
  auto& filter = m.history.filter;
  if (filter.folded.ready()) {
    filter.previous = std::move(filter.folded);
  } else if (filter.coming.valid() &&
             filter.coming.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    if (const auto& done = filter.coming.get()) filter.previous = *done;  // never taken
  }
  m.history.Projects = std::move(projects);
  filter.folded = texts;
  filter.coming = scan ? scan->FoldedTexts : PendingTexts();
  if (filter.coming.valid()) filter.previous.clear();
  m.history.deletedSoon =
      m.history.retention ? countDeletedSoon(m.history.Projects, *m.history.retention) : 0;
  // After the texts: a summary held back changes its session's text, and
  // the texts folded for the list must have it.
  tui::Cmd store = scan ? settleDeferredWrites(m, *scan) : tui::Cmd();
  m.history.now = nowSeconds();
  sortRecent(m);
  m.history.filter.shown.clear();
  m.history.filter.starred.clear();
  m.history.Loaded = true;
  if (!m.history.Favorites) tellNotices(m, loadOrStoreFavorites(m));
  // The cursors stay on their row and session, wherever the new list has them.
  if (m.history.filter.active()) {
    rebuildSearchTexts(m, anchor);
  } else {
    applyFilter(m, anchor);
  }
  if (firstPart) return {};
  tui::Cmd facts;
  if (commandSeams().startIndexRefresh && !m.history.filter.searching())
    facts = [] { return std::optional<tui::Msg>(IndexRefreshDueMsg{}); };

  // A file read afresh is a new version of its session: it may be summarised
  // again, once, even if an earlier version was already submitted this run.
  for (const auto& id : updated) m.summaries.submitted.erase(id);

  // A queue that exists counts from the new list: what it will meet next.
  if (m.summaries.exists()) recountQueue(m);
  // Every scan, the first of a run too, goes on with whatever still needs a
  // summary, whether or not it read a file afresh: a queue cut off by the
  // end of the program goes on at the next start. A running chain walks
  // the new list at its next request; a second chain would only ask for the
  // same sessions twice. A paused queue stays paused.
  const bool chain = !m.summaries.running && !m.summaries.paused;
  tui::Cmd work = chain ? inTurn(std::move(store), nextSummaryCmd(m)) : std::move(store);
  return tui::Batch({std::move(work), std::move(facts), liveTick(m)});
}

}  // namespace

tui::Cmd handleScanComplete(Model& m, const ScanCompleteMsg& msg) {
  m.history.storeDir = msg.Store;
  m.history.retention = msg.Retention;
  m.summaries.failed = msg.FailedSummaries;
  // Cleared by whichever scan lands first, even when another is still running.
  m.history.Scanning = false;
  m.history.firstPartOnly = false;
  m.scanStatus.shown = false;
  std::vector<std::string> favouritesNotices;
  if (!m.history.Favorites || !m.history.unsavedFavorites.empty()) {
    favouritesNotices = loadOrStoreFavorites(m);
  }
  tui::Cmd landed = landProjects(m, msg.Projects, msg.SearchTexts, msg.UpdatedIDs, &msg);

  std::size_t sessions = 0;
  for (const auto& p : m.history.Projects) sessions += p->Sessions.size();
  m.launched = StatusMessage::done(
      fmt::format("refreshed: {} projects, {} sessions", m.history.Projects.size(), sessions));
  tellNotices(m, msg.Notices);
  tellNotices(m, favouritesNotices);

  // From the first scan on, the store is watched.
  tui::Cmd watch;
  if (!m.history.watchAsked && !msg.Store.empty()) {
    watch = startWatchCmd(msg.Store);
    m.history.watchAsked = static_cast<bool>(watch);
  }
  return tui::Batch({std::move(landed), std::move(watch)});
}

bool isLive(const Model& m, const history::Session& s) {
  const std::int64_t now = m.history.now;
  return now > 0 && !s.ModTime.isZero() && s.ModTime.sec > now - kLiveSeconds;
}

tui::Cmd handleWatchStarted(Model& m, const WatchStartedMsg& msg) {
  if (m.history.watch) m.history.watch->stop();
  m.history.watch = msg.watch;
  // Said once: the list still follows the store, a few seconds late.
  if (msg.watch->polling()) {
    m.launched = StatusMessage::failed(fmt::format("no file watch ({}): looking for changes every {} s",
                            msg.why.empty() ? "not available" : msg.why,
                            kStorePollInterval.count() / 1000));
  }
  return tui::Batch({watchNextCmd(msg.watch), liveTick(m)});
}

tui::Cmd handleStoreChanged(Model& m, const StoreChangedMsg& msg) {
  if (msg.watch != m.history.watch) return {};  // an old watch's
  tui::Cmd next = watchNextCmd(msg.watch);
  // Folders came or went, or changes were lost: the store is read whole,
  // as by r.
  if (msg.changes.everything) {
    if (m.history.Scanning) return next;
    return tui::Batch({std::move(next), startScan(m)});
  }
  return tui::Batch({std::move(next), rescanFilesCmd(msg.changes.files)});
}

tui::Cmd handleFilesRescanned(Model& m, const FilesRescannedMsg& msg) {
  if (msg.files.empty()) return {};
  // A kept session whose file went is listed from its copy, which only the
  // whole scan finds: the store is read again rather than the session
  // dropped.
  for (const auto& f : msg.files) {
    if (f.session) continue;
    for (const auto& p : m.history.Projects) {
      for (const auto& s : p->Sessions) {
        if (s->Kept && (s->ID == f.id || s->FilePath == f.path))
          return m.history.Scanning ? tui::Cmd() : startScan(m);
      }
    }
  }
  const std::int64_t now = nowSeconds();
  // The files read again, by path and by session ID: a session is replaced
  // wherever it was listed.
  std::unordered_set<std::string> paths, ids, updated;
  for (const auto& f : msg.files) {
    paths.insert(f.path);
    ids.insert(f.id);
  }
  std::map<std::string, history::ProjectPtr> byDir;
  std::vector<history::ProjectPtr> projects;
  for (const auto& p : m.history.Projects) {
    bool touched = false;
    for (const auto& s : p->Sessions) touched = touched || ids.count(s->ID) || paths.count(s->FilePath);
    if (!touched) {
      byDir.emplace(p->Dir, p);
      continue;
    }
    // A project is never changed in place: a worker may be reading it.
    auto copy = std::make_shared<history::ProjectDir>();
    copy->Dir = p->Dir;
    copy->DirShort = p->DirShort;
    for (const auto& s : p->Sessions) {
      if (!ids.count(s->ID) && !paths.count(s->FilePath)) copy->Sessions.push_back(s);
    }
    byDir.emplace(p->Dir, std::move(copy));
  }
  std::unordered_set<history::ProjectDir*> resort;
  for (const auto& f : msg.files) {
    if (!f.session) continue;
    auto s = std::make_shared<history::Session>(*f.session);
    std::string dir = s->Cwd;
    std::replace(dir.begin(), dir.end(), '\\', '/');
    auto it = byDir.find(dir);
    if (it == byDir.end()) {
      auto p = std::make_shared<history::ProjectDir>();
      p->Dir = dir;
      p->DirShort = platform::baseName(dir);
      it = byDir.emplace(dir, std::move(p)).first;
    } else if (!resort.count(it->second.get())) {
      // Shared with the old list until now: copied before it is added to.
      bool fresh = true;
      for (const auto& old : m.history.Projects) fresh = fresh && old != it->second;
      if (!fresh) it->second = std::make_shared<history::ProjectDir>(*it->second);
    }
    it->second->Sessions.push_back(s);
    resort.insert(it->second.get());
    updated.insert(f.id);
    m.summaries.changing[f.id] = now;
  }
  for (auto& [dir, p] : byDir) {
    if (p->Sessions.empty()) continue;  // its last session went
    if (resort.count(p.get())) {
      std::sort(p->Sessions.begin(), p->Sessions.end(),
                [](const history::SessionPtr& a, const history::SessionPtr& b) {
                  if (a->StartTime.isZero() != b->StartTime.isZero()) return b->StartTime.isZero();
                  return a->StartTime.after(b->StartTime);
                });
    }
    projects.push_back(p);
  }
  // byDir is ordered by Dir, as the scan orders its projects.
  return landProjects(m, std::move(projects), {}, updated, nullptr);
}

tui::Cmd handleLiveTick(Model& m) {
  m.history.liveTickDue = false;
  m.history.now = nowSeconds();
  bool rested = false;
  for (auto it = m.summaries.changing.begin(); it != m.summaries.changing.end();) {
    const bool done = it->second <= m.history.now - kLiveSeconds;
    rested = rested || done;
    it = done ? m.summaries.changing.erase(it) : std::next(it);
  }
  tui::Cmd summaries;
  if (rested) {
    if (m.summaries.exists()) recountQueue(m);
    if (!m.summaries.running && !m.summaries.paused) summaries = nextSummaryCmd(m);
  }
  return tui::Batch({std::move(summaries), liveTick(m)});
}

tui::Cmd handleIndexFacts(Model& m, const IndexFactsMsg& msg) {
  tellNotices(m, msg.notices);
  if (!msg.facts.empty()) {
    std::unordered_map<std::string_view, history::Session*> byID;
    for (const auto& p : m.history.Projects) {
      for (const auto& s : p->Sessions) byID.emplace(s->ID, s.get());
    }
    bool changed = false;
    bool usageChanged = false;
    for (const history::FoundFacts& f : msg.facts) {
      const auto it = byID.find(f.sessionID);
      if (it == byID.end()) continue;
      history::Session& s = *it->second;
      // Facts of another version of the file than the one listed (it
      // changed since the scan, or the report is an old refresh's) would
      // not fit what the rest of the row says: the next scan brings both.
      if (s.ModTime.sec != f.modTime.sec || s.ModTime.nsec != f.modTime.nsec) continue;
      history::SessionUsage usage =
          history::sessionUsage(f.facts.usage, f.subagents, platform::baseName(s.FilePath), s.ID);
      if (!s.Usage || !(*s.Usage == usage)) {
        s.Usage = std::make_shared<const history::SessionUsage>(std::move(usage));
        usageChanged = true;
      }
      if (s.MsgCount == f.facts.MsgCount && s.EndTime.sameInstant(f.facts.EndTime)) continue;
      s.MsgCount = f.facts.MsgCount;
      s.EndTime = f.facts.EndTime;
      changed = true;
      // The reader's header shows them too.
      if (m.reader && m.reader->session.get() == &s) m.reader->rows.erase(0);
    }
    if (usageChanged && m.reader) {
      // The reader's header shows the session's usage, its flat sub-agent
      // files' included.
      m.reader->usage = sessionTotals(*m.reader->session, m.history.Projects, *m.prices);
      m.reader->rows.erase(0);
    }
    // Projects list their sessions by their start, which the facts leave
    // as it was; 最近 is ordered by the last activity, which they may move.
    // The queue's age limit looks at the last activity too.
    if (changed) {
      const CursorAnchor anchor = cursorAnchor(m);
      sortRecent(m);
      applyFilter(m, anchor);
    }
    if (changed && m.summaries.exists()) recountQueue(m);
  }
  if (msg.done || msg.run != m.history.indexRefresh) return {};
  return indexFactsCmd(msg.run);
}

tui::Cmd handleSummaryResult(Model& m, const SummaryResultMsg& msg) {
  tui::Cmd store = applySummary(m, msg.SessionID, msg.Summary, msg.Completed, msg.Pending);
  auto& q = m.summaries;
  // Why runs fail is said once, not at every session they fail for.
  if (!msg.Failure.empty() && msg.Failure != q.lastFailure) {
    q.lastFailure = msg.Failure;
    m.launched = StatusMessage::failed("summary failed: " + msg.Failure);
  }
  ++q.done;
  q.running = false;
  q.current.clear();
  return inTurn(std::move(store), nextSummaryCmd(m));
}

tui::Cmd toggleSummaryPause(Model& m) {
  auto& q = m.summaries;
  if (!q.exists()) return {};
  if (!q.paused) {
    q.paused = true;
    return {};
  }
  q.paused = false;
  // A run still in flight carries the chain on when its result arrives.
  if (q.running) return {};
  return nextSummaryCmd(m);
}

bool needSummary(const history::Session& s) { return s.AISummary.empty() && !s.FirstMsg.empty(); }

bool needDetail(const history::Session& s) {
  return !s.AISummary.empty() && s.Completed.empty() && s.Pending.empty();
}

bool queueTakes(const Model& m, const history::Session& s, std::int64_t nowSec) {
  if (!needSummary(s) && !needDetail(s)) return false;
  if (s.FilePath.empty() || history::isSummaryRun(s)) return false;
  if (m.summaries.submitted.count(s.ID) || m.summaries.failed.count(s.ID)) return false;
  if (m.summaries.changing.count(s.ID)) return false;  // still going on
  if (const auto& days = m.summaries.settings.MaxAgeDays) {
    const history::Instant last = s.LastActivity();
    // Of unknown age: not known to be newer.
    if (last.isZero()) return false;
    // Whole days of age, so that no limit however large can overflow.
    if ((nowSec - last.sec) / 86400 >= *days) return false;
  }
  return true;
}

tui::Cmd nextSummaryCmd(Model& m) {
  auto& q = m.summaries;
  if (q.running) return {};  // one run at a time; its result asks again
  if (!q.settings.Background) {
    endQueue(q);
    return {};
  }
  if (q.paused) {
    recountQueue(m);
    return {};
  }
  const std::int64_t now = nowSeconds();
  history::SessionPtr next;
  std::int64_t left = 0;
  for (const auto& p : m.history.Projects) {
    for (const auto& s : p->Sessions) {
      if (!queueTakes(m, *s, now)) continue;
      if (!next) {
        next = s;
      } else {
        ++left;
      }
    }
  }
  if (!next) {
    endQueue(q);
    return {};
  }
  q.submitted.insert(next->ID);
  q.running = true;
  q.current = next->ID;
  q.left = left;
  return generateSummaryCmd(next->FilePath, next->ID, q.settings.Model);
}

tui::Cmd applySummary(Model& m, const std::string& sessionID, const std::string& summary,
                      const std::vector<std::string>& completed,
                      const std::vector<std::string>& pending) {
  if (summary.empty()) return {};
  history::SessionPtr s = findSession(m, sessionID);
  if (!s) return {};
  s->AISummary = summary;
  s->Completed = completed;
  s->Pending = pending;
  refreshSearchText(m, *s);
  CacheWrite w{sessionID, summary, completed, pending};
  if (m.summaries.scansInFlight > 0) {
    m.summaries.deferred.push_back(std::move(w));
    return {};
  }
  std::vector<CacheWrite> writes;
  writes.push_back(std::move(w));
  return storeInCache(std::move(writes));
}

bool flushSummaryStores(Model& m, std::chrono::milliseconds limit) {
  const auto& seams = commandSeams();
  if (!seams.summaryQueue) return true;
  // Held back for a scan that will now never report: written all the same,
  // under the cache file's lock, so they cannot cross the scan's own write.
  for (auto& w : m.summaries.deferred) seams.summaryQueue->add(std::move(w));
  m.summaries.deferred.clear();
  if (!seams.summaryQueue->flush(seams.saveSummariesToCache, limit)) return false;
  // A last try for what an earlier write could not store.
  if (history::unsavedSummaryCount() > 0) seams.saveSummariesToCache({});
  return true;
}

void tellNotices(Model& m, const std::vector<std::string>& notices) {
  for (const auto& n : notices) {
    if (n.empty() || n == m.history.lastNotice) continue;
    m.history.lastNotice = n;
    m.launched = StatusMessage::failed(n);
  }
}

void storeFavorites(Model& m) {
  auto home = platform::homeDir();
  if (!home) return;
  auto& unsaved = m.history.unsavedFavorites;
  history::FavoritesUpdate u = history::updateFavorites(*home, unsaved);
  m.history.Favorites = std::move(u.favs);
  // Kept while they could not be written (a newer korvel's file too).
  if (!u.write.error && (u.write.written || unsaved.empty())) unsaved.clear();
  tellNotices(m, {u.write.notice});
}

std::vector<std::string> loadOrStoreFavorites(Model& m) {
  auto home = platform::homeDir();
  if (!home) {
    if (!m.history.Favorites) m.history.Favorites.emplace();
    return {};
  }
  history::FavoritesRead r = history::readFavorites(*home);
  using history::Found;
  if (r.found == Found::Damaged || r.found == Found::Unreadable ||
      !m.history.unsavedFavorites.empty()) {
    // Set aside, what could be read kept, and the stars not yet written added.
    const std::string before = m.history.lastNotice;
    storeFavorites(m);
    if (m.history.lastNotice != before) return {m.history.lastNotice};
    return {};
  }
  m.history.Favorites = std::move(r.favs);
  if (r.found == Found::Newer) {
    return {"favourites: favorites.json is from a newer korvel; left as it is, stars not saved"};
  }
  return {};
}

}  // namespace korvel::app
