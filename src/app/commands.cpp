#include "app/commands.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "app/filter.h"
#include "app/messages.h"

namespace korvel::app {

namespace {

// The search engine itself behind the model's interface.
class EngineRun : public ContentSearchRun {
 public:
  EngineRun(std::vector<history::SearchTarget> targets, history::Query query, int threads)
      : search_(std::move(targets), std::move(query), threads) {}
  void cancel() override { search_.cancel(); }
  std::vector<history::SearchHit> takeHits() override { return search_.takeHits(); }
  history::SearchProgress progress() const override { return search_.progress(); }
  bool waitForNews(std::chrono::milliseconds timeout) override {
    return search_.waitForNews(timeout);
  }

 private:
  history::ContentSearch search_;
};

// Reading files is the search's work, so one worker per core; a few more
// would only queue for the same disk.
int searchThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 1u, 8u));
}

}  // namespace

CommandSeams realCommandSeams() {
  CommandSeams s;
  s.checkForUpdate = [] { return update::checkForUpdate(); };
  s.selfUpdate = [](const std::string& url, const std::string& sha, const std::string& version) {
    return update::selfUpdate(url, sha, version);
  };
  s.scanAllProjects = [] { return history::scanAllProjects(); };
  s.generateAISummary = [](const std::string& path) { return history::generateAISummary(path); };
  s.summaryQueue = history::pendingSummaries();
  s.saveSummariesToCache = [](const std::vector<history::StoredSummary>& batch) {
    history::saveSummariesToCache(batch);
  };
  s.startContentSearch = [](std::vector<history::SearchTarget> targets, history::Query query) {
    return std::shared_ptr<ContentSearchRun>(
        std::make_shared<EngineRun>(std::move(targets), std::move(query), searchThreads()));
  };
  return s;
}

CommandSeams& commandSeams() {
  static CommandSeams seams = realCommandSeams();
  return seams;
}

ScopedCommandSeams::ScopedCommandSeams(CommandSeams seams) : old_(std::move(commandSeams())) {
  commandSeams() = std::move(seams);
}

ScopedCommandSeams::~ScopedCommandSeams() { commandSeams() = std::move(old_); }

// Every command copies its service out of the table when it is made, so a
// worker never reads the table the loop (or a test) may be replacing.

tui::Cmd CheckUpdateCmd() {
  return [check = commandSeams().checkForUpdate]() -> std::optional<tui::Msg> {
    std::optional<update::Offer> offer = check();
    if (!offer) return std::nullopt;
    return tui::Msg(UpdateAvailableMsg{offer->NewVersion, offer->Changelog, offer->DownloadURL,
                                       offer->SHA256, offer->FileSize});
  };
}

tui::Cmd SelfUpdateCmd(const std::string& url, const std::string& sha256,
                       const std::string& version) {
  return [run = commandSeams().selfUpdate, url, sha256, version]() -> std::optional<tui::Msg> {
    if (Error err = run(url, sha256, version)) return tui::Msg(UpdateErrorMsg{err});
    return tui::Msg(UpdateCompleteMsg{version});
  };
}

tui::Cmd ScanSessionsCmd() {
  return [scan = commandSeams().scanAllProjects]() -> std::optional<tui::Msg> {
    history::ScanResult r = scan();
    ScanCompleteMsg msg{std::move(r.projects), std::move(r.updatedIDs), {}};
    // Folding every text is the filter's one slow step; done here, the loop
    // only takes the result.
    msg.SearchTexts.resize(msg.Projects.size());
    for (std::size_t p = 0; p < msg.Projects.size(); ++p) {
      for (const auto& s : msg.Projects[p]->Sessions)
        msg.SearchTexts[p].push_back(sessionSearchText(*s));
    }
    return tui::Msg(std::move(msg));
  };
}

tui::Cmd generateSummaryCmd(const std::string& filePath, const std::string& sessionID) {
  return
      [gen = commandSeams().generateAISummary, filePath, sessionID]() -> std::optional<tui::Msg> {
        history::SummaryResult r = gen(filePath);
        return tui::Msg(SummaryResultMsg{sessionID, std::move(r.summary), std::move(r.completed),
                                         std::move(r.pending)});
      };
}

tui::Cmd searchNewsCmd(std::shared_ptr<ContentSearchRun> run, std::uint64_t generation,
                       std::chrono::milliseconds wait) {
  return [run = std::move(run), generation, wait]() -> std::optional<tui::Msg> {
    run->waitForNews(wait);
    SearchNewsMsg msg;
    msg.generation = generation;
    msg.hits = run->takeHits();
    msg.progress = run->progress();
    return msg;
  };
}

}  // namespace korvel::app
