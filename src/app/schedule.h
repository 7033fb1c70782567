#pragma once
// Background work the model starts on its own: the scan of the session store
// and the chain of AI summaries, one session at a time.
#include <chrono>
#include <string>
#include <vector>

#include "app/messages.h"
#include "app/model.h"
#include "history/session.h"
#include "tui/program.h"

namespace korvel::app {

// Starts a scan: `Scanning` is set and the scan command returned, whatever
// the load state. The new scan's progress is shown once it has run for a
// while; an earlier scan's no longer.
tui::Cmd startScan(Model& m);

// Notes how far the scan has come when it is the latest one started and the
// tab is still waiting for a scan; asks for the next look at it in any case,
// so that its result arrives.
tui::Cmd handleScanProgress(Model& m, const ScanProgressMsg& msg);

// The first scan when the history tab is shown and nothing is loaded or
// loading; otherwise no command.
tui::Cmd onTabSwitch(Model& m);

// Stores a scan's projects, loads the favourites if still absent, sets the
// status text and starts a summary chain when sessions still need one and
// none runs.
tui::Cmd handleScanComplete(Model& m, const ScanCompleteMsg& msg);

// A session is live while its file was written in the last two minutes:
// probably open in another tab.
inline constexpr std::int64_t kLiveSeconds = 120;
bool isLive(const Model& m, const history::Session& s);

// The store's watch: made, reporting changes, the changed files read again
// (merged into the projects as a scan's would be, the filter, the search
// index and the summary queue following), and the live marks expiring.
tui::Cmd handleWatchStarted(Model& m, const WatchStartedMsg& msg);
tui::Cmd handleStoreChanged(Model& m, const StoreChangedMsg& msg);
tui::Cmd handleFilesRescanned(Model& m, const FilesRescannedMsg& msg);
tui::Cmd handleLiveTick(Model& m);

// Stores a summary result, counts it done (a failed one too) and asks for
// the next session's summary unless the queue is paused.
// Puts the facts an index refresh found into the sessions listed from the
// same version of their file (the reader's header follows), and waits for
// more while that refresh is the model's and not done.
tui::Cmd handleIndexFacts(Model& m, const IndexFactsMsg& msg);

tui::Cmd handleSummaryResult(Model& m, const SummaryResultMsg& msg);

// The pause key: pauses a running queue (the run in flight goes on and its
// summary is stored; no other starts) or resumes a paused one. Nothing when
// no queue exists.
tui::Cmd toggleSummaryPause(Model& m);

// No AI summary yet, but a first message to summarise.
bool needSummary(const history::Session& s);
// An AI summary without completed or pending work.
bool needDetail(const history::Session& s);
// A session the queue would submit: it needs work, has a file, is not one of
// korvel's own summary runs, was not yet submitted in this run, has no
// failed run remembered for its file as it is now, and its last
// message (else its start) is newer than the age limit when one is set.
// `nowSec`: the current Unix time.
bool queueTakes(const Model& m, const history::Session& s, std::int64_t nowSec);

// The summary command for the first session the queue takes; none ends the
// chain, and the queue when it is not paused. Nothing is started while
// paused or when background summaries are off. Keeps the queue's counts.
tui::Cmd nextSummaryCmd(Model& m);

// Stores a non-empty summary in the session with that ID at once, and
// queues it for the cache; the command, when there is one, starts the cache
// writer on a worker.
tui::Cmd applySummary(Model& m, const std::string& sessionID, const std::string& summary,
                      const std::vector<std::string>& completed,
                      const std::vector<std::string>& pending);

// For the end of the program, after the loop: writes every summary not yet
// in the cache (queued, being written, or held back for a scan), waiting at
// most `limit` for a write under way. False when that wait ran out.
// Shows each notice about korvel's own files on the status line, once: one
// the same as the last shown is not shown again.
void tellNotices(Model& m, const std::vector<std::string>& notices);

// Writes the stars not yet written (unsavedFavorites) in one change of the
// favourites file; the model's set becomes the file's with them. What could
// not be written stays for the next try.
void storeFavorites(Model& m);

// Loads the favourites, or, when the file is damaged or stars wait to be
// written, stores them (storeFavorites). The notices to show.
std::vector<std::string> loadOrStoreFavorites(Model& m);

bool flushSummaryStores(Model& m,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace korvel::app
