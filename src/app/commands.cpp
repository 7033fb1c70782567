#include "app/commands.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "app/filter.h"
#include "app/messages.h"
#include "history/deletion.h"
#include "history/retention.h"
#include "history/rfc3339.h"
#include "history/scanner.h"
#include "history/summary_failures.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "workspace/workspace.h"

namespace korvel::app {

namespace {

// Ends stopped searches and refreshes off the loop: their destructors join
// their workers, which takes as long as the workers need to see the stop
// flag (a few hundred kilobytes of reading each). One thread takes them in
// turn; at exit it ends whatever is left before the process does.
class Reaper {
 public:
  static Reaper& get() {
    static Reaper reaper;
    return reaper;
  }

  void take(std::shared_ptr<void> gone) {
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { run(); });
        } catch (const std::exception&) {
          return;  // `gone` ends here, on the caller's thread
        }
      }
      queue_.push_back(std::move(gone));
    }
    cv_.notify_one();
  }

  ~Reaper() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) return;  // quitting, nothing left
      std::vector<std::shared_ptr<void>> batch;
      batch.swap(queue_);
      lock.unlock();
      batch.clear();  // the joins
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<void>> queue_;
  bool quit_ = false;
  std::thread thread_;
};

// `work` ends where it cannot hold up a key: at once when it is done,
// else on the reaper's thread once its workers have seen the stop.
template <typename Work>
void retire(std::unique_ptr<Work> work) {
  if (!work) return;
  if (work->progress().done) return;  // nothing to wait for
  work->stop();
  Reaper::get().take(std::shared_ptr<Work>(std::move(work)));
}

// The search engine itself behind the model's interface.
class EngineRun : public ContentSearchRun {
 public:
  EngineRun(history::SearchTargets targets, history::Query query, int threads,
            std::string indexDir)
      : search_(std::make_unique<history::ContentSearch>(std::move(targets), std::move(query), threads,
                                                        std::move(indexDir))) {}
  ~EngineRun() override { retire(std::move(search_)); }
  void cancel() override { search_->stop(); }
  std::vector<history::SearchHit> takeHits() override { return search_->takeHits(); }
  history::SearchProgress progress() const override { return search_->progress(); }
  bool waitForNews(std::chrono::milliseconds timeout) override {
    return search_->waitForNews(timeout);
  }

 private:
  std::unique_ptr<history::ContentSearch> search_;
};

// The index refresh behind the same interface: it finds nothing.
class RefreshRun : public ContentSearchRun {
 public:
  RefreshRun(history::SearchTargets targets, std::string indexDir)
      : refresh_(std::make_unique<history::IndexRefresh>(std::move(targets), std::move(indexDir))) {}
  ~RefreshRun() override { retire(std::move(refresh_)); }
  void cancel() override { refresh_->stop(); }
  std::vector<history::SearchHit> takeHits() override { return {}; }
  std::vector<history::FoundFacts> takeFacts() override { return refresh_->takeFacts(); }
  history::SearchProgress progress() const override { return refresh_->progress(); }
  bool waitForNews(std::chrono::milliseconds timeout) override {
    return refresh_->waitForNews(timeout);
  }

 private:
  std::unique_ptr<history::IndexRefresh> refresh_;
};

// Reading files is the search's work, so one worker per core; a few more
// would only queue for the same disk.
int searchThreads() { return std::clamp(platform::usableCores(), 1, 8); }

// Where the content search keeps its index; empty without a home.
std::string indexDir() {
  const std::optional<std::string> home = platform::homeDir();
  return home ? history::searchIndexDir(*home) : std::string();
}

}  // namespace

CommandSeams realCommandSeams() {
  CommandSeams s;
  s.checkForUpdate = [] { return update::checkForUpdate(); };
  s.selfUpdate = [](const std::string& url, const std::string& sha, const std::string& version,
                    std::int64_t fileSize) {
    return update::selfUpdate(url, sha, version, fileSize);
  };
  s.scanAllProjects = [](history::ScanProgress& progress) {
    return history::scanAllProjects(&progress, {.keepStarred = workspace::Keep.Starred});
  };
  s.generateAISummary = [](const std::string& path, const std::string& model) {
    return history::generateAISummary(path, model);
  };
  s.failedSummaries = [](const std::vector<history::ProjectPtr>& projects) {
    const std::optional<std::string> home = platform::homeDir();
    return home ? history::sessionsWithFailedSummary(*home, projects)
                : std::unordered_set<std::string>();
  };
  s.summaryQueue = history::pendingSummaries();
  s.saveSummariesToCache = [](const std::vector<history::StoredSummary>& batch) {
    history::saveSummariesToCache(batch);
  };
  s.startContentSearch = [](history::SearchTargets targets, history::Query query) {
    return std::shared_ptr<ContentSearchRun>(std::make_shared<EngineRun>(
        std::move(targets), std::move(query), searchThreads(), indexDir()));
  };
  s.makeSnippet = [](const std::string& path, const history::HitLine& first, const history::Query& q) {
    return history::hitSnippet(path, first, q);
  };
  s.startIndexRefresh = [](history::SearchTargets targets) -> std::shared_ptr<ContentSearchRun> {
    std::string dir = indexDir();
    if (dir.empty()) return nullptr;
    // One worker: it runs while the user works, and a search the user
    // starts stops it and takes over with every core.
    return std::make_shared<RefreshRun>(std::move(targets), std::move(dir));
  };
  s.watchStore = [](const std::string& store,
                    std::string& why) -> std::shared_ptr<platform::StoreWatch> {
    Error e;
    if (auto w = platform::watchStore(store, e)) return w;
    why = e.message();
    return platform::pollStore(store, kStorePollInterval);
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
                       const std::string& version, std::int64_t fileSize) {
  return [run = commandSeams().selfUpdate, url, sha256, version, fileSize]() -> std::optional<tui::Msg> {
    if (Error err = run(url, sha256, version, fileSize)) return tui::Msg(UpdateErrorMsg{err});
    return tui::Msg(UpdateCompleteMsg{version});
  };
}

void PendingScan::finish(history::ScanResult result, std::exception_ptr failure) {
  {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    failure_ = std::move(failure);
    ended_ = true;
  }
  cv_.notify_all();
}

void PendingScan::offerFirstPart(std::vector<history::ProjectPtr> projects) {
  {
    std::lock_guard lock(mu_);
    firstPart_ = std::move(projects);
  }
  cv_.notify_all();
}

bool PendingScan::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return ended_ || firstPart_.has_value(); });
}

bool PendingScan::ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

std::optional<std::vector<history::ProjectPtr>> PendingScan::takeFirstPart() {
  std::lock_guard lock(mu_);
  std::optional<std::vector<history::ProjectPtr>> part = std::move(firstPart_);
  firstPart_.reset();
  return part;
}

history::ScanResult PendingScan::take() {
  std::lock_guard lock(mu_);
  if (failure_) std::rethrow_exception(failure_);
  return std::move(result_);
}

namespace {

using FailedSummaries = decltype(CommandSeams::failedSummaries);

// The texts folded last, for the next fold to take over what is unchanged.
// Never destroyed: a fold's thread may still be running when the process
// exits, after static destructors have run.
struct LastFolded {
  std::mutex mu;
  std::shared_ptr<const SearchTexts> texts;
};
LastFolded& lastFolded() {
  static LastFolded* const last = new LastFolded();
  return *last;
}

// The filter's texts of `projects`, folded on a thread of their own from a
// copy taken here, before the list goes to the loop (which may change its
// sessions once it has them).
PendingTexts foldOffTheLoop(const std::vector<history::ProjectPtr>& projects) {
  auto texts = std::make_shared<SearchTexts>();
  texts->take(projects);
  auto promise = std::make_shared<std::promise<std::shared_ptr<const SearchTexts>>>();
  PendingTexts pending = promise->get_future().share();
  std::thread([texts, promise] {
    LastFolded& last = lastFolded();
    std::shared_ptr<const SearchTexts> previous;
    {
      std::lock_guard lock(last.mu);
      previous = last.texts;
    }
    texts->fold(previous.get());
    std::shared_ptr<const SearchTexts> done = texts;
    {
      std::lock_guard lock(last.mu);
      last.texts = done;
    }
    promise->set_value(std::move(done));
  }).detach();
  return pending;
}

// The scan's message when it has ended within `limit`, else its progress.
std::optional<tui::Msg> awaitScan(const std::shared_ptr<PendingScan>& scan, std::uint64_t serial,
                                  const FailedSummaries& failed, std::chrono::milliseconds limit) {
  // A first part still to hand out goes before the end: the model takes
  // the list in two steps whichever came first.
  if (scan->waitFor(limit) && !scan->ended()) {
    ScanProgressMsg msg{scan, serial, scan->progress.done.load(), scan->progress.total.load()};
    msg.firstPart = scan->takeFirstPart();
    return tui::Msg(std::move(msg));
  }
  if (scan->ended()) {
    // Ended with its first part not yet shown: the whole list makes it moot.
    scan->takeFirstPart();
    history::ScanResult r = scan->take();
    ScanCompleteMsg msg{std::move(r.projects), std::move(r.updatedIDs), {}};
    msg.Store = std::move(r.store);
    msg.Notices = std::move(r.notices);
    for (auto& n : history::takeNotices()) msg.Notices.push_back(std::move(n));
    if (failed) msg.FailedSummaries = failed(msg.Projects);
    if (const std::optional<std::string> home = platform::homeDir())
      msg.Retention = history::readRetention(history::claudeConfigDir(*home));
    // Folding every text is the filter's one slow step: it goes on while
    // the list is drawn.
    msg.FoldedTexts = foldOffTheLoop(msg.Projects);
    return tui::Msg(std::move(msg));
  }
  return tui::Msg(ScanProgressMsg{scan, serial, scan->progress.done.load(),
                                  scan->progress.total.load()});
}

}  // namespace

tui::Cmd ScanSessionsCmd(std::uint64_t serial) {
  return [scanAll = commandSeams().scanAllProjects, failed = commandSeams().failedSummaries,
          serial]() -> std::optional<tui::Msg> {
    auto scan = std::make_shared<PendingScan>();
    scan->progress.firstPart = [at = scan.get()](std::vector<history::ProjectPtr> projects) {
      at->offerFirstPart(std::move(projects));
    };
    // The scan's thread owns a reference, so the scan can outlive every
    // command that waits for it (and the loop: the program may end first).
    std::thread([scanAll, scan] {
      history::ScanResult r;
      std::exception_ptr failure;
      try {
        r = scanAll(scan->progress);
      } catch (...) {
        failure = std::current_exception();
      }
      scan->finish(std::move(r), std::move(failure));
    }).detach();
    return awaitScan(scan, serial, failed, kScanQuietTime);
  };
}

tui::Cmd pollScanCmd(std::shared_ptr<PendingScan> scan, std::uint64_t serial) {
  return [scan = std::move(scan), failed = commandSeams().failedSummaries,
          serial]() -> std::optional<tui::Msg> {
    return awaitScan(scan, serial, failed, kScanPollInterval);
  };
}

tui::Cmd generateSummaryCmd(const std::string& filePath, const std::string& sessionID,
                            const std::string& model) {
  return [gen = commandSeams().generateAISummary, filePath, sessionID,
          model]() -> std::optional<tui::Msg> {
        history::SummaryResult r = gen(filePath, model);
        return tui::Msg(SummaryResultMsg{sessionID, std::move(r.summary), std::move(r.completed),
                                         std::move(r.pending), std::move(r.failure)});
      };
}

tui::Cmd indexFactsCmd(std::shared_ptr<ContentSearchRun> run, std::chrono::milliseconds batch) {
  return [run = std::move(run), batch]() -> std::optional<tui::Msg> {
    // Facts come a few at a time (one per file read): they go to the model
    // in batches, so that the list is not drawn again for each of them.
    const auto until = std::chrono::steady_clock::now() + batch;
    while (!run->progress().done) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      run->waitForNews(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                       std::chrono::milliseconds(1));
    }
    IndexFactsMsg msg;
    msg.run = run;
    msg.done = run->progress().done;
    msg.facts = run->takeFacts();
    msg.notices = history::takeNotices();
    return msg;
  };
}

tui::Cmd snippetCmd(std::string path, history::HitLine first, history::Query query,
                    std::uint64_t generation, std::string sessionID) {
  const auto make = commandSeams().makeSnippet;
  if (!make) return {};
  return [make, path = std::move(path), first, query = std::move(query), generation,
          id = std::move(sessionID)]() -> std::optional<tui::Msg> {
    SnippetMsg msg;
    msg.generation = generation;
    msg.sessionID = id;
    msg.snippet = make(path, first, query);
    return msg;
  };
}

tui::Cmd searchNewsCmd(std::shared_ptr<ContentSearchRun> run, std::uint64_t generation,
                       std::chrono::milliseconds wait, std::chrono::milliseconds gather) {
  return [run = std::move(run), generation, wait, gather]() -> std::optional<tui::Msg> {
    if (run->waitForNews(wait) && gather.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + gather;
      while (!run->progress().done) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        run->waitForNews(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                         std::chrono::milliseconds(1));
      }
    }
    SearchNewsMsg msg;
    msg.generation = generation;
    msg.hits = run->takeHits();
    msg.progress = run->progress();
    return msg;
  };
}

}  // namespace korvel::app

namespace korvel::app {

tui::Cmd startWatchCmd(const std::string& store) {
  const auto& make = commandSeams().watchStore;
  if (!make || store.empty()) return {};
  return [make, store]() -> std::optional<tui::Msg> {
    std::string why;
    std::shared_ptr<platform::StoreWatch> watch = make(store, why);
    if (!watch) return std::nullopt;
    return WatchStartedMsg{std::move(watch), std::move(why)};
  };
}

tui::Cmd watchNextCmd(std::shared_ptr<platform::StoreWatch> watch) {
  if (!watch) return {};
  return [watch = std::move(watch)]() -> std::optional<tui::Msg> {
    platform::StoreChanges changes = watch->wait();
    if (changes.files.empty() && !changes.everything) return std::nullopt;  // stopped
    return StoreChangedMsg{watch, std::move(changes)};
  };
}

tui::Cmd rescanFilesCmd(std::vector<std::string> paths) {
  if (paths.empty()) return {};
  return [paths = std::move(paths)]() -> std::optional<tui::Msg> {
    constexpr std::string_view kSuffix = ".jsonl";
    FilesRescannedMsg msg;
    for (const auto& path : paths) {
      std::string id = platform::baseName(path);
      if (id.size() > kSuffix.size()) id.resize(id.size() - kSuffix.size());
      RescannedFile f{path, id, std::nullopt};
      platform::FileTime mt;
      if (!platform::modTime(path, mt)) {
        auto s = history::scanSessionFile(path, id);
        // A session has a working directory and a message, as in the scan.
        if (s && !s->Cwd.empty() && s->MsgCount > 0) {
          s->ModTime = history::instantFromFileTime(mt);
          f.session = std::move(*s);
        }
      }
      msg.files.push_back(std::move(f));
    }
    return msg;
  };
}

tui::Cmd liveTickCmd(std::chrono::milliseconds after) {
  return [after]() -> std::optional<tui::Msg> {
    std::this_thread::sleep_for(after);
    return LiveTickMsg{};
  };
}

}  // namespace korvel::app
