#pragma once
// Deleting sessions from the history tab: `d` asks about one on the status
// line and `y` moves it to the trash; `D` opens the clean-up view, whose
// Enter moves every session it lists; `z` puts the last deletion back.
// The files move on a worker (trashSessionsCmd); the model keeps what was
// moved for `z`.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "history/deletion.h"
#include "history/retention.h"
#include "history/session.h"
#include "tui/program.h"

namespace korvel::app {

class Model;

// The clean-up view's conditions; a session is listed when it meets every
// one that is on.
struct CleanupConditions {
  bool olderOn = true;
  std::int64_t olderDays = 30;  // last activity at least this many days ago
  bool fewOn = false;
  std::int64_t maxMessages = 2;  // at most this many messages
  bool goneOn = false;           // its working directory no longer exists
  bool filterOn = true;          // it passes the history tab's filter (when one is set)
};

struct CleanupView {
  bool open = false;
  CleanupConditions cond;
  std::vector<history::SessionPtr> matches;  // newest first
  std::int64_t cursor = 0;
  // Sizes of the sessions (every path of each), by session ID, and the
  // working directories that no longer exist: measured on a worker when
  // the view opens.
  std::unordered_map<std::string, std::int64_t> sizes;
  std::unordered_set<std::string> goneDirs;
  bool measured = false;
};

// What deleting does and did while korvel runs.
struct DeletionState {
  history::SessionPtr asking;  // the session `d` asks about; none when not asking
  std::string question;        // the status line's question
  bool running = false;        // a deletion or putting back is under way
  std::int64_t done = 0;       // its progress, once it has run for a while
  std::int64_t total = 0;
  bool shown = false;
  // The last deletion, one session or a whole clean-up, for `z`; with the
  // sessions that were starred then.
  std::vector<history::DeletedSession> last;
  std::unordered_set<std::string> lastStarred;
  std::string notice;  // the outcome, on the status line until the next key
  CleanupView cleanup;
};

class PendingTrash;

// A trash run still under way, polled by the loop.
struct TrashProgressMsg {
  std::shared_ptr<PendingTrash> run;
  std::int64_t done = 0;
  std::int64_t total = 0;
};

// A trash run's outcome: sessions moved to the trash, or put back.
struct TrashDoneMsg {
  bool restore = false;
  history::TrashBatch batch;
};

// The sizes and missing directories the clean-up view needs.
struct CleanupMeasuredMsg {
  std::unordered_map<std::string, std::int64_t> sizes;
  std::unordered_set<std::string> goneDirs;
};

// Moves `sessions` to the trash on a worker (or puts `restore` back when
// `sessions` is empty): TrashDoneMsg, or TrashProgressMsg while it runs
// for longer than a moment.
tui::Cmd trashSessionsCmd(std::vector<history::SessionPtr> sessions);
tui::Cmd restoreSessionsCmd(std::vector<history::DeletedSession> sessions);
tui::Cmd pollTrashCmd(std::shared_ptr<PendingTrash> run);
tui::Cmd measureSessionsCmd(std::vector<history::SessionPtr> sessions);

// "12 KB", "2.3 GB": bytes for people, in powers of 1024.
std::string sizeText(std::int64_t bytes);

// Why `s` may not be deleted now (changed within the last ten minutes by
// its ModTime, against `nowSec`); empty when it may.
std::string recentlyChanged(const history::Session& s, std::int64_t nowSec);

// `d`: asks about the current session on the status line.
tui::Cmd askDelete(Model& m);
// The key after the question: `y` deletes, any other key cancels.
tui::Cmd answerDelete(Model& m, const std::string& key);
// `z`: puts the last deletion back.
tui::Cmd undoDeletion(Model& m);

// `D`: opens the clean-up view.
tui::Cmd openCleanup(Model& m);
// The keys of the open clean-up view.
tui::Cmd handleCleanupKey(Model& m, const std::string& key);
// Lists the sessions that meet the conditions (none starred or changed
// within the last ten minutes), newest first.
void applyCleanup(Model& m, std::int64_t nowSec);
std::int64_t cleanupBytes(const Model& m);

// claude's own retention. The sessions of `projects` it will delete within
// seven days of `nowSec` (those with no time known are not counted).
std::int64_t countDeletedSoon(const std::vector<history::ProjectPtr>& projects,
                              const history::Retention& r, std::int64_t nowSec);
std::int64_t countDeletedSoon(const std::vector<history::ProjectPtr>& projects,
                              const history::Retention& r);
// The detail panel's notice when claude will delete `s` within seven days
// ("claude deletes it in 3 days"); empty otherwise.
std::string retentionNotice(const history::Session& s, const history::Retention& r,
                            std::int64_t nowSec);

tui::Cmd handleTrashProgress(Model& m, const TrashProgressMsg& msg);
tui::Cmd handleTrashDone(Model& m, const TrashDoneMsg& msg);
void handleCleanupMeasured(Model& m, const CleanupMeasuredMsg& msg);

}  // namespace korvel::app
