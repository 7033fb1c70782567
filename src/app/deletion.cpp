/*
 * Moves sessions to the trash and back on detached threads while the model tracks progress and
 * outcome. A command starts a run, waits briefly and yields a done or a progress message; handling
 * progress issues the next poll, so the chain goes on until the run ends and handleTrashDone
 * updates the stars, the undo data, the notice and the list. `running` is set before a run and
 * cleared at its end, which keeps new questions, undos and clean-ups out meanwhile. The clean-up
 * view filters the model's sessions at once, and again when measured sizes and missing directories
 * arrive.
 */
#include "app/deletion.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/model.h"
#include "app/navigation.h"
#include "app/schedule.h"
#include "history/favorites.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace korvel::app {

// A trash run on a thread of its own: its progress, and its outcome once
// it has ended.
class PendingTrash {
 public:
  // Handed to the work on its thread and read by awaitTrash outside mu_, through load(); done and
  // total are two separate reads and may be a moment apart.
  history::TrashProgress progress;
  // Set before the thread starts and not written afterwards, so it needs no lock.
  bool restore = false;

  // Called once, on the worker. The batch is stored before ended_ turns true under the same lock,
  // so a waiter that sees the end also sees the whole batch.
  void finish(history::TrashBatch batch) {
    {
      std::lock_guard lock(mu_);
      batch_ = std::move(batch);
      ended_ = true;
    }
    // Notified after the lock is released, so the woken waiter does not run straight into a held
    // mutex.
    cv_.notify_all();
  }
  // True once the run has ended, false when `limit` passes first. The predicate covers a run that
  // ended before the wait began, when the notification has already gone by, as well as spurious
  // wakeups.
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return ended_; });
  }
  // Moves the batch out, so it is for one call, after waitFor has returned true.
  history::TrashBatch take() {
    std::lock_guard lock(mu_);
    return std::move(batch_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  history::TrashBatch batch_;
};

namespace {

// A run that ends within this time reports only its outcome; the progress display is not turned on
// for it.
constexpr std::chrono::milliseconds kTrashQuietTime{300};
constexpr std::chrono::milliseconds kTrashPollInterval{200};

std::int64_t nowSeconds() {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
  platform::nowUnix(sec, nsec);
  return sec;
}

std::string homeOrEmpty() {
  const std::optional<std::string> home = platform::homeDir();
  return home ? *home : std::string();
}

// Blocks for up to `limit`, then reports the outcome or the counts so far. The progress message
// carries `run` along, so the next poll waits on the same run.
std::optional<tui::Msg> awaitTrash(const std::shared_ptr<PendingTrash>& run,
                                   std::chrono::milliseconds limit) {
  if (run->waitFor(limit)) return tui::Msg(TrashDoneMsg{run->restore, run->take()});
  return tui::Msg(TrashProgressMsg{run, run->progress.done.load(), run->progress.total.load()});
}

// `work` takes the progress to fill and returns the batch. Nothing starts until the returned
// command is called; each call makes a new run with its own copy of `work`.
template <typename Work>
tui::Cmd startTrashRun(bool restore, Work work) {
  return [restore, work = std::move(work)]() -> std::optional<tui::Msg> {
    auto run = std::make_shared<PendingTrash>();
    run->restore = restore;
    // The thread owns a reference: the run can outlive the loop.
    std::thread([run, work] { run->finish(work(run->progress)); }).detach();
    return awaitTrash(run, kTrashQuietTime);
  };
}

std::string countText(std::size_t n) {
  return n == 1 ? std::string("1 session") : fmt::format("{} sessions", n);
}

std::string shortTitle(const std::string& title) {
  return history::truncStr(history::cleanText(title), 40);
}

// The date shown in the question: month-day hour:minute, local.
std::string dateText(const history::Instant& t) {
  platform::CivilTime c = platform::localTime(t.sec);
  return fmt::format("{:02}-{:02} {:02}:{:02}", c.month, c.day, c.hour, c.minute);
}

// False as well while the favourites are not loaded, so callers that must spare starred sessions
// load them first.
bool isStarred(const Model& m, const std::string& id) {
  return m.history.Favorites && m.history.Favorites->count(id) > 0;
}

// Sets the state before the command runs, so keys that arrive in between already find a deletion
// under way. `total` is the number asked for until the first progress message replaces it.
tui::Cmd startDeletion(Model& m, std::vector<history::SessionPtr> sessions) {
  auto& d = m.history.deletion;
  d.running = true;
  d.shown = false;
  d.done = 0;
  d.total = static_cast<std::int64_t>(sessions.size());
  return trashSessionsCmd(std::move(sessions));
}

}  // namespace

tui::Cmd trashSessionsCmd(std::vector<history::SessionPtr> sessions) {
  return startTrashRun(false, [sessions = std::move(sessions)](history::TrashProgress& p) {
    // The home directory and the time are read when the run starts, once for the whole batch.
    return history::trashSessions(homeOrEmpty(), sessions, nowSeconds(), &p);
  });
}

tui::Cmd restoreSessionsCmd(std::vector<history::DeletedSession> sessions) {
  return startTrashRun(true, [sessions = std::move(sessions)](history::TrashProgress& p) {
    return history::restoreSessions(homeOrEmpty(), sessions, &p);
  });
}

tui::Cmd pollTrashCmd(std::shared_ptr<PendingTrash> run) {
  return [run = std::move(run)]() -> std::optional<tui::Msg> {
    return awaitTrash(run, kTrashPollInterval);
  };
}

// Touches the disk for every session, so it works on its own list of session pointers and hands
// the results back in one message rather than writing to the model.
tui::Cmd measureSessionsCmd(std::vector<history::SessionPtr> sessions) {
  return [sessions = std::move(sessions)]() -> std::optional<tui::Msg> {
    CleanupMeasuredMsg msg;
    const std::string configDir = history::claudeConfigDir(homeOrEmpty());
    std::unordered_map<std::string, bool> dirs;
    for (const auto& s : sessions) {
      std::int64_t bytes = 0;
      for (const auto& p : history::sessionPaths(configDir, s->ID, s->FilePath))
        bytes += history::pathBytes(p);
      msg.sizes[s->ID] = bytes;
      // A session without a working directory gets a size but never counts as one whose directory
      // is gone.
      if (s->Cwd.empty()) continue;
      // Many sessions can share a directory: only the first to name it checks the disk, the others
      // reuse the answer.
      auto [it, fresh] = dirs.emplace(s->Cwd, true);
      if (fresh) it->second = platform::fileExists(s->Cwd);
      if (!it->second) msg.goneDirs.insert(s->Cwd);
    }
    return tui::Msg(std::move(msg));
  };
}

std::string sizeText(std::int64_t bytes) {
  // Below 1024 the count is exact, and a negative one shows as "0 B".
  if (bytes < 1024) return fmt::format("{} B", std::max<std::int64_t>(0, bytes));
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t u = 0;
  // Stops at the last unit, so very large values stay in TB. 1536 bytes give "1.5 KB" and 10240
  // give "10 KB"; 1048575 is still under 1024 KB before rounding and shows as "1024 KB".
  while (v >= 1024.0 && u + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++u;
  }
  return v < 10 ? fmt::format("{:.1f} {}", v, kUnits[u])
                : fmt::format("{:.0f} {}", v, kUnits[u]);
}

std::string recentlyChanged(const history::Session& s, std::int64_t nowSec) {
  // An unknown change time does not block deleting.
  if (s.ModTime.isZero()) return {};
  const std::int64_t age = nowSec - s.ModTime.sec;
  if (age >= history::kRecentChangeSeconds) return {};
  // A ModTime ahead of the clock gives a negative age, which passes the test above as recent and
  // is raised to 0 here. An age of 150 seconds reads as 2 min.
  const std::int64_t minutes = std::max<std::int64_t>(0, age) / 60;
  return minutes == 0 ? "changed less than a minute ago: it may be open in claude"
                      : fmt::format("changed {} min ago: it may be open in claude", minutes);
}

tui::Cmd askDelete(Model& m) {
  auto& d = m.history.deletion;
  if (d.running) return {};
  history::SessionPtr s = currentSession(m);
  if (!s) return {};
  const std::string title = shortTitle(s->DisplayTitle());
  // Its copy would bring it back: keeping and deleting do not go together.
  if (s->Kept) {
    d.notice = "not deleted: " + title + " is kept; a lets it go first";
    return {};
  }
  // Checked before the sizes are read, so a refusal costs no walk through the session's files.
  if (std::string why = recentlyChanged(*s, nowSeconds()); !why.empty()) {
    d.notice = "not deleted: " + title + ": " + why;
    return {};
  }
  std::int64_t bytes = 0;
  for (const auto& p :
       history::sessionPaths(history::claudeConfigDir(homeOrEmpty()), s->ID, s->FilePath))
    bytes += history::pathBytes(p);
  // The question is only set up here; nothing moves until answerDelete gets the key.
  d.asking = s;
  d.question = fmt::format("delete {}? ({}, {}) y/n", title, sizeText(bytes),
                           dateText(s->LastActivity()));
  return {};
}

tui::Cmd answerDelete(Model& m, const std::string& key) {
  auto& d = m.history.deletion;
  // The question ends whatever the key is, so it is taken out of the state before the key is
  // looked at.
  history::SessionPtr s = std::move(d.asking);
  d.asking.reset();
  d.question.clear();
  if (key != "y" || !s) {
    d.notice = "not deleted";
    return {};
  }
  // Noted now because handleTrashDone removes the star once the session has moved; undo reads it
  // from here.
  d.lastStarred.clear();
  if (isStarred(m, s->ID)) d.lastStarred.insert(s->ID);
  return startDeletion(m, {s});
}

tui::Cmd undoDeletion(Model& m) {
  auto& d = m.history.deletion;
  if (d.running) return {};
  if (d.last.empty()) {
    d.notice = "nothing to undo";
    return {};
  }
  d.running = true;
  d.shown = false;
  d.done = 0;
  d.total = static_cast<std::int64_t>(d.last.size());
  // Passes a copy: d.last stays complete until handleTrashDone knows which sessions really came
  // back.
  return restoreSessionsCmd(d.last);
}

namespace {

// Seconds from `nowSec` until claude deletes `s`; none when its time is
// not known or it is further than seven days away.
std::optional<std::int64_t> deletedWithin(const history::Session& s, const history::Retention& r,
                                          std::int64_t nowSec) {
  if (s.KeptOnly) return std::nullopt;  // its file is gone already; the copy stays
  if (s.ModTime.isZero() && s.LastActivity().isZero()) return std::nullopt;
  // Zero or negative when the time has already passed; such sessions are returned too, since only
  // the far side is bounded.
  const std::int64_t left = history::claudeDeletesAt(s, r) - nowSec;
  if (left > kRetentionNoticeSeconds) return std::nullopt;
  return left;
}

}  // namespace

std::int64_t countDeletedSoon(const std::vector<history::ProjectPtr>& projects,
                              const history::Retention& r, std::int64_t nowSec) {
  std::int64_t n = 0;
  for (const auto& p : projects)
    for (const auto& s : p->Sessions) n += deletedWithin(*s, r, nowSec).has_value();
  // Each optional adds 1 or 0, so overdue sessions count along with those due soon.
  return n;
}

std::int64_t countDeletedSoon(const std::vector<history::ProjectPtr>& projects,
                              const history::Retention& r) {
  return countDeletedSoon(projects, r, nowSeconds());
}

std::string retentionNotice(const history::Session& s, const history::Retention& r,
                            std::int64_t nowSec) {
  const std::optional<std::int64_t> left = deletedWithin(s, r, nowSec);
  if (!left) return {};
  if (*left <= 0) return "claude deletes it at its next start";
  // Rounds up to whole days: 86400 seconds left are 1 day, 86401 are 2. `left` is above zero here,
  // so the result is at least 1.
  const std::int64_t days = (*left + 86399) / 86400;
  return days == 1 ? std::string("claude deletes it within a day")
                   : fmt::format("claude deletes it in {} days", days);
}

// Every progress message asks for the next poll; without that the outcome would never reach the
// loop and `running` would stay set.
tui::Cmd handleTrashProgress(Model& m, const TrashProgressMsg& msg) {
  auto& d = m.history.deletion;
  d.shown = true;
  d.done = msg.done;
  d.total = msg.total;
  return pollTrashCmd(msg.run);
}

tui::Cmd handleTrashDone(Model& m, const TrashDoneMsg& msg) {
  auto& d = m.history.deletion;
  d.running = false;
  d.shown = false;
  const auto& b = msg.batch;
  auto& favs = m.history.Favorites;
  // Both branches below change the set, so it has to exist first.
  if (!favs) favs = history::loadFavorites();
  bool starsChanged = false;
  if (!msg.restore) {
    if (!b.deleted.empty()) {
      // Replaces the undo data only when something moved; after a run that moved nothing, the
      // earlier deletion remains in d.last.
      d.last = b.deleted;
      for (const auto& s : b.deleted) {
        if (favs->erase(s.id) == 0) continue;
        // Records the change per ID, false for a star removed and true for one added, beside the
        // change to the set itself.
        m.history.unsavedFavorites[s.id] = false;
        starsChanged = true;
      }
    } else {
      d.lastStarred.clear();
    }
    if (b.deleted.size() == 1 && b.failures.empty()) {
      d.notice = fmt::format("moved to the trash: {} ({}) · z undoes",
                             shortTitle(b.deleted.front().title), sizeText(b.bytes));
    } else if (!b.deleted.empty()) {
      d.notice = fmt::format("moved {} to the trash, {} freed · z undoes",
                             countText(b.deleted.size()), sizeText(b.bytes));
    }
  } else {
    std::unordered_set<std::string> back;
    // In a restore, `deleted` holds the sessions that were put back.
    for (const auto& s : b.deleted) {
      back.insert(s.id);
      // A session starred again in the meantime makes insert report false, and then there is
      // nothing to save.
      if (d.lastStarred.count(s.id) && favs->insert(s.id).second) {
        m.history.unsavedFavorites[s.id] = true;
        starsChanged = true;
      }
    }
    // What could not be put back stays for another `z`.
    std::erase_if(d.last, [&](const history::DeletedSession& s) { return back.count(s.id) > 0; });
    // After a partial restore the noted stars stay, so the next attempt can still give them back.
    if (d.last.empty()) d.lastStarred.clear();
    if (!b.deleted.empty())
      d.notice = fmt::format("put back {}", b.deleted.size() == 1
                                                ? shortTitle(b.deleted.front().title)
                                                : countText(b.deleted.size()));
  }
  if (!b.failures.empty()) {
    const std::string failed =
        fmt::format("{}{}", msg.restore ? "not put back: " : "not deleted: ", b.failures.front());
    const std::string more =
        b.failures.size() > 1 ? fmt::format(" (and {} more)", b.failures.size() - 1) : "";
    // A partly failed run shows both halves: with 3 moved and 2 failed, the moved text is followed
    // by the first failure and "(and 1 more)".
    d.notice = d.notice.empty() ? failed + more : d.notice + " · " + failed + more;
  }
  // Through the favourites file's read-modify-write, so another korvel's
  // stars stay.
  if (starsChanged) storeFavorites(m);
  // Nothing changed on disk, so no scan is needed and an open clean-up view stays open.
  if (b.deleted.empty()) return {};
  d.cleanup.open = false;
  return startScan(m);
}

// ---- the clean-up view ----

void applyCleanup(Model& m, std::int64_t nowSec) {
  auto& v = m.history.deletion.cleanup;
  v.matches.clear();
  const CleanupConditions& c = v.cond;
  auto consider = [&](const history::SessionPtr& s) {
    // These exclusions hold whatever conditions are on, so Enter in the view cannot list a kept,
    // starred or just changed session for deletion.
    if (s->Kept || isStarred(m, s->ID) || !recentlyChanged(*s, nowSec).empty()) return;
    // With 30 days the limit is 2592000 seconds; a session exactly that old is listed.
    if (c.olderOn && nowSec - s->LastActivity().sec < c.olderDays * 86400) return;
    if (c.fewOn && s->MsgCount > c.maxMessages) return;
    // Until the measurement arrives no directory is known to be gone, so this condition lists
    // nothing rather than guessing.
    if (c.goneOn && (!v.measured || v.goneDirs.count(s->Cwd) == 0)) return;
    v.matches.push_back(s);
  };
  if (c.filterOn && m.history.filter.active()) {
    const SessionList list(m, DirRow{DirRowKind::All});
    for (std::int64_t i = 0; i < list.size(); ++i) consider(list.at(i));
  } else {
    for (const auto& p : m.history.Projects)
      for (const auto& s : p->Sessions) consider(s);
  }
  // Stable, so sessions with the same last activity keep the order they were gathered in.
  std::stable_sort(v.matches.begin(), v.matches.end(),
                   [](const history::SessionPtr& a, const history::SessionPtr& b) {
                     return a->LastActivity().after(b->LastActivity());
                   });
  // The list may have shrunk under the cursor. For an empty list the upper bound would be -1, so
  // it is raised to 0 to keep the clamp's range valid.
  v.cursor = std::clamp<std::int64_t>(v.cursor, 0,
                                      std::max<std::int64_t>(0, std::ssize(v.matches) - 1));
}

std::int64_t cleanupBytes(const Model& m) {
  const auto& v = m.history.deletion.cleanup;
  std::int64_t total = 0;
  for (const auto& s : v.matches) {
    auto it = v.sizes.find(s->ID);
    // A session not measured yet adds nothing, so the total can start at 0 and rise when the sizes
    // arrive.
    if (it != v.sizes.end()) total += it->second;
  }
  return total;
}

tui::Cmd openCleanup(Model& m) {
  auto& d = m.history.deletion;
  if (d.running || !m.history.Loaded) return {};
  // The conditions in `cond` are left alone and carry over from the last time the view was open;
  // only the results are reset.
  auto& v = d.cleanup;
  v.open = true;
  v.cursor = 0;
  v.measured = false;
  v.sizes.clear();
  v.goneDirs.clear();
  // Must come before applyCleanup: with no favourites loaded, starred sessions would be listed.
  if (!m.history.Favorites) m.history.Favorites = history::loadFavorites();
  applyCleanup(m, nowSeconds());
  // Measures every session, not just the matches, so changing a condition later needs no new
  // measurement.
  std::vector<history::SessionPtr> all;
  for (const auto& p : m.history.Projects)
    all.insert(all.end(), p->Sessions.begin(), p->Sessions.end());
  return measureSessionsCmd(std::move(all));
}

void handleCleanupMeasured(Model& m, const CleanupMeasuredMsg& msg) {
  auto& v = m.history.deletion.cleanup;
  // The view may have closed while the worker was measuring; its result is then dropped.
  if (!v.open) return;
  v.sizes = msg.sizes;
  v.goneDirs = msg.goneDirs;
  // Set before filtering again, because the missing-directory condition lists nothing while this
  // is false.
  v.measured = true;
  applyCleanup(m, nowSeconds());
}

tui::Cmd handleCleanupKey(Model& m, const std::string& key) {
  auto& d = m.history.deletion;
  auto& v = d.cleanup;
  auto& c = v.cond;
  if (d.running) return {};  // the run shows its progress; its end closes the view
  if (key == "esc" || key == "D") {
    v.open = false;
    return {};
  }
  if (key == "enter") {
    if (v.matches.empty()) return {};
    // The listed sessions are unstarred, so stars noted for an earlier deletion must not carry
    // over to this one's undo.
    d.lastStarred.clear();
    return startDeletion(m, v.matches);
  }
  const std::int64_t n = std::ssize(v.matches);
  if (key == "up" || key == "k") {
    // Wraps around: with 3 rows, up from row 0 gives (0 + 3 - 1) % 3 = 2. The check on n avoids a
    // modulo by zero.
    if (n > 0) v.cursor = (v.cursor + n - 1) % n;
    return {};
  }
  if (key == "down" || key == "j") {
    if (n > 0) v.cursor = (v.cursor + 1) % n;
    return {};
  }
  // Toggles flip a condition; changing a number also turns its condition on, so the effect shows
  // at once. Days stay within 0 to 3650 and messages do not go below 0. Other keys return without
  // listing again.
  if (key == "o") c.olderOn = !c.olderOn;
  else if (key == "+") c.olderDays = std::min<std::int64_t>(c.olderDays + 1, 3650), c.olderOn = true;
  else if (key == "-") c.olderDays = std::max<std::int64_t>(c.olderDays - 1, 0), c.olderOn = true;
  else if (key == "m") c.fewOn = !c.fewOn;
  else if (key == "]") c.maxMessages = c.maxMessages + 1, c.fewOn = true;
  else if (key == "[") c.maxMessages = std::max<std::int64_t>(c.maxMessages - 1, 0), c.fewOn = true;
  else if (key == "w") c.goneOn = !c.goneOn;
  else if (key == "i") c.filterOn = !c.filterOn;
  else return {};
  applyCleanup(m, nowSeconds());
  return {};
}

}  // namespace korvel::app
