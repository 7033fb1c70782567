#pragma once
// The single results of korvel's background commands.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/search_texts.h"
#include "history/retention.h"
#include "history/search.h"
#include "history/session.h"
#include "platform/error.h"
#include "platform/watch.h"

namespace korvel::app {

struct ScanCompleteMsg {
  std::vector<history::ProjectPtr> Projects;
  std::unordered_set<std::string> UpdatedIDs;  // sessions read afresh
  // The filter's folded text of every session, parallel to Projects and
  // their Sessions; empty: see FoldedTexts.
  app::SearchTexts SearchTexts;
  std::string Store = {};  // the session store the scan read
  // Sessions whose summary run failed on their file as it is now: the queue
  // passes them over.
  std::unordered_set<std::string> FailedSummaries = {};
  // claude's own retention, from its settings.json.
  history::Retention Retention = {};
  // For the status line: what became of korvel's own files.
  std::vector<std::string> Notices = {};
  // The same texts being folded on a worker from a copy taken before the
  // list was sent, so that the list is on screen before they are ready;
  // not valid: folded on the loop when a filter needs them.
  PendingTexts FoldedTexts = {};
};

// Time to bring the content search's index up to date for the list on
// show: sent by a list as it lands, so that the refresh (whose targets are
// made on the loop) starts after the list's first frame.
struct IndexRefreshDueMsg {};

// What the status line should say about korvel's own files after work off
// the loop (a summary store).
struct StoreNoticeMsg {
  std::vector<std::string> notices;
};

class PendingScan;

// A scan still running: how far it has come. `scan` is what the next poll
// waits on; `serial` tells which start of a scan it belongs to.
struct ScanProgressMsg {
  std::shared_ptr<PendingScan> scan;
  std::uint64_t serial = 0;
  std::int64_t done = 0;
  std::int64_t total = 0;
  // A staged scan's newest sessions, shown while it reads the rest; set in
  // one progress message of the scan at most.
  std::optional<std::vector<history::ProjectPtr>> firstPart = std::nullopt;
};

struct SummaryResultMsg {
  std::string SessionID;
  std::string Summary;  // empty: no summary could be made
  std::vector<std::string> Completed;
  std::vector<std::string> Pending;
  std::string Failure = {};  // why a run made none ("claude: Not logged in")
};

// What a content search found since its last report, and how far it got.
struct SearchNewsMsg {
  std::uint64_t generation = 0;  // the search's SessionFilter::searchGen
  std::vector<history::SearchHit> hits;
  history::SearchProgress progress;
};

// The snippet of a content match (requestSnippet), for the matches of
// SessionFilter::contentGen `generation`.
struct SnippetMsg {
  std::uint64_t generation = 0;
  std::string sessionID;
  std::optional<history::Snippet> snippet;  // none: the file no longer holds the hit
};

class ContentSearchRun;

// What an index refresh found of the sessions' facts since its last report.
struct IndexFactsMsg {
  std::shared_ptr<ContentSearchRun> run;  // the refresh it comes from
  std::vector<history::FoundFacts> facts;
  bool done = false;  // the refresh has ended (all done, or cancelled)
  std::vector<std::string> notices = {};  // for the status line (a full disk)
};

// The store's watch, made on a worker after the first scan.
struct WatchStartedMsg {
  std::shared_ptr<platform::StoreWatch> watch;
  // Why the store is looked at in turns rather than watched; empty when
  // it is watched.
  std::string why;
};

// What the watch saw change.
struct StoreChangedMsg {
  std::shared_ptr<platform::StoreWatch> watch;  // the watch it comes from
  platform::StoreChanges changes;
};

// One changed file read again: its session, or none (the file is gone, or
// holds no session).
struct RescannedFile {
  std::string path;
  std::string id;
  std::optional<history::Session> session;
};

struct FilesRescannedMsg {
  std::vector<RescannedFile> files;
};

// Time for a look at which sessions stopped being live.
struct LiveTickMsg {};

struct UpdateAvailableMsg {
  std::string NewVersion;
  std::string Changelog;
  std::string DownloadURL;
  std::string SHA256;
  std::int64_t FileSize = 0;
};

struct UpdateCompleteMsg {
  std::string NewVersion;
};

struct UpdateErrorMsg {
  Error Err;
};

}  // namespace korvel::app
