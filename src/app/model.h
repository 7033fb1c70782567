#pragma once
// The one application state and its three operations (Init, Update, View).
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/deletion.h"
#include "app/keep.h"
#include "app/messages.h"
#include "config/config.h"
#include "app/reader.h"
#include "app/search_texts.h"
#include "history/favorites.h"
#include "history/match.h"
#include "history/prices.h"
#include "history/search.h"
#include "history/session.h"
#include "history/summary_writer.h"
#include "platform/error.h"
#include "platform/watch.h"
#include "tui/program.h"

namespace korvel::app {

// From the build (project() in CMakeLists.txt), shown in the status bar.
inline constexpr const char* kVersion = KORVEL_VERSION;

class ContentSearchRun;  // app/commands.h

// A content search's find in one session, as the list and the detail show it.
struct ContentMatch {
  std::int64_t hits = 0;    // messages holding every word
  history::HitLine first;   // where the search found the first of them
  // Its snippet (printable, one line, the words highlighted), made off the
  // loop once the session is under the cursor (requestSnippet): none until
  // the answer came, or when the file no longer held the message.
  std::optional<history::Snippet> snippet;
  bool snippetAsked = false;  // asked for; not asked again
};

// The history tab's filter: the query line, which sessions pass, and the
// search through the conversations started from it. With an empty query
// every session passes and `shown` is not used.
struct SessionFilter {
  std::string query;      // the query line's text, as typed
  bool editing = false;   // the query line is open and takes every key
  history::Query words;   // `query` parsed
  // One case-folded search text per session, parallel to Projects and
  // their Sessions, so a key press folds nothing. Rebuilt when a scan lands;
  // a session's own text when its summary changes.
  SearchTexts folded;
  // `folded` being made off the loop for the list on show (a scan's): taken
  // when first needed. Not valid when there are none on the way.
  PendingTexts coming;
  // The texts of an earlier list, while `folded` is still to be made on the
  // loop: those of unchanged sessions are taken over.
  SearchTexts previous;
  // Per project, the positions in its Sessions of those that pass, in
  // ascending order. Positions, not shared pointers: a key press then
  // neither counts references nor reads the sessions themselves.
  std::vector<std::vector<std::uint32_t>> shown;
  // Those of them that were starred in `favoritesOf`, the favourites when
  // the filter was last applied (a frame compares the sets, not sessions).
  std::vector<history::SessionPtr> favorites;
  std::unordered_set<std::string> favoritesOf;
  // Those of HistoryState::recent that pass, in its order.
  std::vector<history::SessionPtr> recent;
  // Parallel to `folded`: whether each session is in `favoritesOf`, made
  // again only when the favourites or the projects change.
  std::vector<std::vector<bool>> starred;
  // Content matches of the last search, by session ID; they pass too.
  std::unordered_map<std::string, ContentMatch> content;
  // Counts the times `content` was emptied for another search: an answer
  // with a snippet for an earlier one is told apart by it.
  std::uint64_t contentGen = 0;
  // The session whose snippet is being made, for `snippetGen`; empty when
  // none is. One at a time: a cursor run over many hits asks for the one it
  // rests on once the answer before is in.
  std::string snippetPending;
  std::uint64_t snippetGen = 0;
  // The running content search; none when there is none.
  std::shared_ptr<ContentSearchRun> search;
  // What a search or an index refresh is given: every session's file, made
  // again only when the sessions of the list are other ones
  // (`targetsOf`, held so that an address names one session).
  history::SearchTargets targets;
  std::vector<history::SessionPtr> targetsOf;
  std::uint64_t searchGen = 0;  // tells the running search's reports from a replaced one's
  history::SearchProgress progress;

  bool active() const { return !words.empty(); }
  bool searching() const { return search != nullptr; }
};

// The column of the history tab that has the keys.
enum class HistoryFocus : std::uint8_t { Dirs = 0, Sessions = 1 };

struct HistoryState {
  std::vector<history::ProjectPtr> Projects;
  // Every session of Projects, the last active first (sortRecent); made
  // again when the projects or a session's last activity change.
  std::vector<history::SessionPtr> recent;
  std::int64_t DirCursor = 0;
  std::int64_t SessCursor = 0;
  HistoryFocus FocusPanel = HistoryFocus::Dirs;
  bool Loaded = false;
  bool Scanning = false;
  // What is listed is a staged scan's first part (the newest sessions):
  // the whole list is still to come.
  bool firstPartOnly = false;
  // Absent until first loaded from the favourites file.
  std::optional<std::unordered_set<std::string>> Favorites;
  SessionFilter filter;
  // The content search's index being brought up to date after a scan
  // (refreshSearchIndex); none when none was started since.
  std::shared_ptr<ContentSearchRun> indexRefresh;
  // The session store the last scan read, named when it held no session.
  std::string storeDir;
  // Deleting sessions, putting them back, the clean-up view.
  DeletionState deletion;
  // Keeping sessions and letting them go.
  KeepState keep;
  // claude's retention as the last scan read it (none before the first),
  // and how many listed sessions it will delete within
  // kRetentionNoticeSeconds of that scan.
  std::optional<history::Retention> retention;
  std::int64_t deletedSoon = 0;
  // Stars given or taken away that could not be written yet: written with
  // the next change or after the next scan.
  history::FavoriteChanges unsavedFavorites;
  // What the status line said last about korvel's own files (said once).
  std::string lastNotice;
  // The store's watch, once made (after the first scan); `watchAsked` once
  // it was asked for.
  std::shared_ptr<platform::StoreWatch> watch;
  bool watchAsked = false;
  // The time (Unix seconds) the live marks are judged by: set when sessions
  // land and at each LiveTickMsg. 0: none is live.
  std::int64_t now = 0;
  bool liveTickDue = false;  // a LiveTickMsg is on its way
  // A live session the user asked to resume: the next key says whether.
  std::string confirmResume;
};

// How far ahead korvel tells of claude's own deletions.
inline constexpr std::int64_t kRetentionNoticeSeconds = 7 * 86400;

struct UpdateState {
  bool Checking = false;
  bool Available = false;
  bool Updating = false;
  std::string NewVersion;
  std::string Changelog;
  std::string DownloadURL;
  std::string SHA256;
  std::int64_t FileSize = 0;
  bool Done = false;
  korvel::Error Error;  // empty: no failure
};

// A summary waiting to be written to the session cache.
using CacheWrite = history::StoredSummary;

// The summary chain's memory for the run: the sessions already handed to a
// summary command (so a failed or detail-less answer is not asked for again
// and again), whether a chain is waiting for its next result, and the cache
// writes held back while a scan, the cache's other writer, is running.
//
// The queue the user sees: it exists from the scan result that starts a
// chain until no session is left for it (`running` or `left` > 0). Its total
// is what it has done, the run in flight and what is left; the counts go back
// to 0 when it ends. Paused, a queue lets the run in flight finish and store
// its summary but starts no other.
struct SummaryChain {
  std::unordered_set<std::string> submitted;
  bool running = false;     // a summary run is in flight
  std::string current;      // the session of that run; empty when none
  bool paused = false;
  std::int64_t done = 0;    // results of this queue, failed ones included
  std::int64_t left = 0;    // sessions it would still submit
  // Sessions whose run failed on their file as it is now, by the last scan
  // (remembered across restarts, see history/summary_failures.h).
  std::unordered_set<std::string> failed;
  std::string lastFailure;  // the failure the status line told last
  int scansInFlight = 0;
  // Sessions the watch saw change, with when (Unix seconds): a conversation
  // still going on is summarised once it has rested (kLiveSeconds), not at
  // each of its messages.
  std::unordered_map<std::string, std::int64_t> changing;
  std::vector<CacheWrite> deferred;
  config::SummaryConfig settings;  // from the configuration file

  bool exists() const { return running || left > 0; }
  std::int64_t total() const { return done + (running ? 1 : 0) + left; }
};

// What the status line shows of the scan: the progress of the latest scan
// started, once it has run for a while (kScanQuietTime).
struct ScanStatus {
  std::uint64_t latest = 0;  // serial of the latest scan started
  bool shown = false;
  std::int64_t done = 0;
  std::int64_t total = 0;
};

// The column of the workspace tab that has the keys.
enum class WorkspaceFocus : std::uint8_t { Groups = 0, Workspaces = 1 };

// The tab on show.
enum class Tab : std::uint8_t { Workspace, History };

// The status line's one-shot message: what an action did (launched,
// resumed, refreshed), why one failed, or a question the next key answers.
// It lasts until the next key press.
struct StatusMessage {
  enum class Kind : std::uint8_t { Done, Failed, Question };
  Kind kind = Kind::Done;
  std::string text;

  static StatusMessage done(std::string text) { return {Kind::Done, std::move(text)}; }
  static StatusMessage failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static StatusMessage question(std::string text) { return {Kind::Question, std::move(text)}; }
  bool empty() const { return text.empty(); }
  void clear() { *this = {}; }
  friend bool operator==(const StatusMessage&, const StatusMessage&) = default;
};

class Model : public tui::Model {
 public:
  // The tab on show; the program opens on the history tab (NewModel).
  Tab tab = Tab::Workspace;
  // Fields, in the documented order.
  // The workspace tab's group: an index into workspace::Groups. It keeps
  // the last group while the history tab is on show.
  std::int64_t activeGroup = 0;
  std::int64_t cursor = 0;
  // The workspaces picked for a joint launch, by their catalogue Index.
  std::set<std::int64_t> selected;
  std::string inputBuf;
  std::int64_t width = 0;
  std::int64_t height = 0;
  StatusMessage launched;
  HistoryState history;
  std::string pendingCmd;
  UpdateState update;
  WorkspaceFocus wsFocus = WorkspaceFocus::Groups;
  // The tabs column's highlighted group (an index into workspace::Groups);
  // none: the history tab's entry after the groups.
  std::optional<std::int64_t> wsTabCur = 0;
  SummaryChain summaries;
  ScanStatus scanStatus;
  // The session reader while it is open; it takes the keys and the screen.
  std::optional<ReaderState> reader;
  // What tokens cost: the shipped table with the configuration's prices.
  std::shared_ptr<const history::PriceTable> prices =
      std::make_shared<const history::PriceTable>(history::PriceTable::defaults());

  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  tui::View View() override;

  bool IsHistoryTab() const;
  void resetCursor();

 private:
  // Update's handling of each kind of message.
  tui::Cmd route(const tui::Msg& msg);
};

// The shipped price table with `configured` added to it (replacing an
// entry of the same name).
history::PriceTable pricesOf(const std::vector<config::PriceConfig>& configured);

// A model on the history tab with an empty selection (reads the catalogue).
Model NewModel();

}  // namespace korvel::app
