#pragma once
// The background commands korvel makes: the update check, the self-update,
// the project scan and the summary of one session. Each runs on a worker,
// gets copies of what it needs when it is made, and returns at most one
// message.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/scan.h"
#include "history/search.h"
#include "history/summary.h"
#include "history/summary_writer.h"
#include "platform/error.h"
#include "tui/program.h"
#include "update/update.h"

namespace korvel::app {

// A content search as the model drives it: history::ContentSearch, or a
// test's stand-in. Shared between the model and the command waiting on it.
class ContentSearchRun {
 public:
  virtual ~ContentSearchRun() = default;
  // Stops the workers; they are joined before it returns.
  virtual void cancel() = 0;
  virtual std::vector<history::SearchHit> takeHits() = 0;
  virtual history::SearchProgress progress() const = 0;
  virtual bool waitForNews(std::chrono::milliseconds timeout) = 0;
};

// The services behind the commands, and the queue and writer that store the
// summary chain's results in the session cache (the loop queues, a worker
// writes). They are the real ones unless a test replaced them, so
// that the model and its chains can be driven without the network, the
// session store or a real `claude`.
struct CommandSeams {
  std::function<std::optional<update::Offer>()> checkForUpdate;
  std::function<Error(const std::string& url, const std::string& sha256,
                      const std::string& version)>
      selfUpdate;
  std::function<history::ScanResult()> scanAllProjects;
  std::function<history::SummaryResult(const std::string& filePath)> generateAISummary;
  std::shared_ptr<history::SummaryWriteQueue> summaryQueue;
  history::SummaryBatchWriter saveSummariesToCache;
  std::function<std::shared_ptr<ContentSearchRun>(std::vector<history::SearchTarget>,
                                                  history::Query)>
      startContentSearch;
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
                       const std::string& version);

// ScanCompleteMsg with the scan's projects and the IDs read afresh.
tui::Cmd ScanSessionsCmd();

// Waits up to `wait` for news from `run`, then SearchNewsMsg with what it has
// (always a message, so the model can wait again until the search is done).
tui::Cmd searchNewsCmd(std::shared_ptr<ContentSearchRun> run, std::uint64_t generation,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(200));

// SummaryResultMsg for `sessionID`; an empty Summary when none was made.
tui::Cmd generateSummaryCmd(const std::string& filePath, const std::string& sessionID);

}  // namespace korvel::app
