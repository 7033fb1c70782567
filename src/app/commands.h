#pragma once
// The background commands korvel makes: the update check, the self-update,
// the project scan and the summary of one session. Each runs on a worker,
// gets copies of what it needs when it is made, and returns at most one
// message.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "history/scan.h"
#include "history/search.h"
#include "history/summary.h"
#include "history/summary_writer.h"
#include "platform/error.h"
#include "platform/watch.h"
#include "tui/program.h"
#include "update/update.h"

namespace korvel::app {

// A content search as the model drives it: history::ContentSearch, or a
// test's stand-in. Shared between the model and the command waiting on it.
class ContentSearchRun {
 public:
  virtual ~ContentSearchRun() = default;
  // Asks the workers to stop and returns at once: no key waits for them.
  // They end on their own, off the loop; a report that comes after this is
  // told apart by the search's generation.
  virtual void cancel() = 0;
  virtual std::vector<history::SearchHit> takeHits() = 0;
  virtual history::SearchProgress progress() const = 0;
  virtual bool waitForNews(std::chrono::milliseconds timeout) = 0;
  // An index refresh's: the sessions' facts found since the last call.
  virtual std::vector<history::FoundFacts> takeFacts() { return {}; }
};

// The services behind the commands, and the queue and writer that store the
// summary chain's results in the session cache (the loop queues, a worker
// writes). They are the real ones unless a test replaced them, so
// that the model and its chains can be driven without the network, the
// session store or a real `claude`.
struct CommandSeams {
  std::function<std::optional<update::Offer>()> checkForUpdate;
  std::function<Error(const std::string& url, const std::string& sha256,
                      const std::string& version, std::int64_t fileSize)>
      selfUpdate;
  std::function<history::ScanResult(history::ScanProgress& progress)> scanAllProjects;
  std::function<history::SummaryResult(const std::string& filePath, const std::string& model)>
      generateAISummary;
  // The sessions whose summary run failed on their file as it is now; run
  // on the scan's worker. None: no session is known to have failed.
  std::function<std::unordered_set<std::string>(const std::vector<history::ProjectPtr>&)>
      failedSummaries;
  std::shared_ptr<history::SummaryWriteQueue> summaryQueue;
  history::SummaryBatchWriter saveSummariesToCache;
  std::function<std::shared_ptr<ContentSearchRun>(history::SearchTargets, history::Query)> startContentSearch;
  // The snippet of a content match in the session file at the path
  // (history::hitSnippet).
  std::function<std::optional<history::Snippet>(const std::string& path, const history::HitLine& first,
                                                const history::Query& query)>
      makeSnippet;
  // Brings the content search's index up to date with these sessions in the
  // background and finds their facts (history::IndexRefresh); it finds no
  // hits.
  std::function<std::shared_ptr<ContentSearchRun>(history::SearchTargets)> startIndexRefresh;
  // The store's watch: the system's, else one that looks in turns (with
  // the reason in `why`). None: the store is not watched (the tests that
  // do not ask for it).
  std::function<std::shared_ptr<platform::StoreWatch>(const std::string& store, std::string& why)>
      watchStore;
};

// The table in use. Read when a command is made (never from a worker).
CommandSeams& commandSeams();
// The real services.
CommandSeams realCommandSeams();

// Replaces the table for the object's lifetime (tests).
class ScopedCommandSeams {
 public:
  explicit ScopedCommandSeams(CommandSeams seams);
  ~ScopedCommandSeams();
  ScopedCommandSeams(const ScopedCommandSeams&) = delete;
  ScopedCommandSeams& operator=(const ScopedCommandSeams&) = delete;

 private:
  CommandSeams old_;
};

// UpdateAvailableMsg when a newer version is offered; otherwise no message.
tui::Cmd CheckUpdateCmd();

// UpdateCompleteMsg on success, UpdateErrorMsg with the failure otherwise.
tui::Cmd SelfUpdateCmd(const std::string& url, const std::string& sha256,
                       const std::string& version, std::int64_t fileSize = 0);

// A scan under way on a thread of its own, shared by the commands that wait
// for it: its progress counter, and its result once it has ended.
class PendingScan {
 public:
  history::ScanProgress progress;

  // Stores the result (or the exception the scan ended with) and wakes the
  // waiters.
  void finish(history::ScanResult result, std::exception_ptr failure);
  // Keeps a staged scan's first part (ScanProgress::firstPart) for the
  // next waiter and wakes it.
  void offerFirstPart(std::vector<history::ProjectPtr> projects);
  // Waits at most `limit` for the end, or for a first part not yet taken;
  // true when either is there.
  bool waitFor(std::chrono::milliseconds limit);
  // Whether the scan has ended.
  bool ended();
  // The first part, once: empty when there is none (yet), or it was taken.
  std::optional<std::vector<history::ProjectPtr>> takeFirstPart();
  // The result; rethrows the scan's exception. Only once ended() said true.
  history::ScanResult take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::optional<std::vector<history::ProjectPtr>> firstPart_;
  history::ScanResult result_;
  std::exception_ptr failure_;
};

// How long a scan runs before its progress is shown, and how often it is
// polled after that.
inline constexpr std::chrono::milliseconds kScanQuietTime{500};
inline constexpr std::chrono::milliseconds kScanPollInterval{200};

// Starts the scan on a thread of its own and waits for it: ScanCompleteMsg
// with the scan's projects and the IDs read afresh when it ends within
// kScanQuietTime, else ScanProgressMsg (tagged `serial`) with its progress
// so far; at once ScanProgressMsg with the first part of a staged scan (see
// ScanProgress) when it has one. A scan that throws fails the command as a
// scan on the worker would.
tui::Cmd ScanSessionsCmd(std::uint64_t serial = 0);

// The next look at a running scan, after at most kScanPollInterval: its
// ScanCompleteMsg when it has ended, else another ScanProgressMsg.
tui::Cmd pollScanCmd(std::shared_ptr<PendingScan> scan, std::uint64_t serial);

// Waits up to `wait` for news from `run`, then SearchNewsMsg with what it has
// (always a message, so the model can wait again until the search is done).
// With `gather`, once there is news it goes on gathering for that long
// (or to the end): each report then brings many hits, and the list is
// brought up to date once for them.
tui::Cmd searchNewsCmd(std::shared_ptr<ContentSearchRun> run, std::uint64_t generation,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(200),
                       std::chrono::milliseconds gather = std::chrono::milliseconds(0));

// SnippetMsg with the snippet of `sessionID`'s content match, whose first
// hit the search found on the line `first` of `path`; tagged `generation`
// (SessionFilter::contentGen). No command without the service.
tui::Cmd snippetCmd(std::string path, history::HitLine first, history::Query query,
                    std::uint64_t generation, std::string sessionID);

// Waits for facts from `run` (an index refresh) for up to `batch`, or
// until it is done, then IndexFactsMsg with what it found so far (always a
// message, so the model can wait again until the refresh is done).
tui::Cmd indexFactsCmd(std::shared_ptr<ContentSearchRun> run,
                       std::chrono::milliseconds batch = std::chrono::milliseconds(250));

// SummaryResultMsg for `sessionID`; an empty Summary when none was made.
// A non-empty `model` is the model the summary run asks for.
tui::Cmd generateSummaryCmd(const std::string& filePath, const std::string& sessionID,
                            const std::string& model = {});

// How often the store is looked at where it cannot be watched.
inline constexpr std::chrono::milliseconds kStorePollInterval{3000};

// WatchStartedMsg with the watch of `store`; no message when there is
// none to be had.
tui::Cmd startWatchCmd(const std::string& store);

// Waits for the watch's next changes: StoreChangedMsg, or no message once
// it is stopped.
tui::Cmd watchNextCmd(std::shared_ptr<platform::StoreWatch> watch);

// Reads the session files again: FilesRescannedMsg.
tui::Cmd rescanFilesCmd(std::vector<std::string> paths);

// LiveTickMsg after `after`.
tui::Cmd liveTickCmd(std::chrono::milliseconds after);

}  // namespace korvel::app
