// The content search as the user sees it, driven through the model (Update
// and the frame), on an existing store with its index current:
//   floor   read every index file whole on the search's threads;
//   engine  ContentSearch through the index alone, each hit taken;
//   model   "/", the query typed, Enter, then each message handed to
//           Update and followed by its frame, as the program's loop does
//           (each command on a thread of its own), until the search is
//           done, the snippet of the session under the cursor has come,
//           and that frame is drawn. The time is split into waiting for
//           the commands, Update and the frame.
//   keys    while a search of a word in nearly every conversation runs, a
//           key that edits the query (which stops the search) and its
//           frame; then Enter (which starts it again) and its frame. Each
//           pair follows a pause of 3 to 40 ms in which the search runs.
// The store's index is brought up to date first (IndexRefresh), and every
// file is read once so that all of it is in the page cache.
// Usage: bench_search_model --home DIR [--reps N] [--keys N] [--query TEXT]...
//   DIR/.claude/projects is the store (bench_scan's generator, see
//   docs/performance.md); the index goes in DIR/.korvel/search-index.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/filter.h"
#include "app/keys.h"
#include "app/messages.h"
#include "app/model.h"
#include "app/navigation.h"
#include "app/render.h"
#include "history/search.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "workspace/workspace.h"

namespace {

namespace fs = std::filesystem;
using namespace korvel;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// As korvel's search: one per core it may run on, at most 8.
int threadCount() { return std::clamp(platform::usableCores(), 1, 8); }

// The history tab at 120x40 listing every session of the store.
app::Model storeModel(const std::string& home, std::vector<history::SearchTarget>& targets) {
  workspace::Groups = {{"LAB", ""}};
  workspace::AllWorkspaces.clear();
  workspace::wsByNum.clear();
  app::Model m;
  m.tab = app::Tab::History;
  m.width = 120;
  m.height = 40;
  m.history.Loaded = true;
  m.history.FocusPanel = app::HistoryFocus::Sessions;
  m.history.Favorites.emplace();
  std::vector<fs::path> dirs;
  for (const auto& d : fs::directory_iterator(fs::path(home) / ".claude" / "projects")) {
    if (d.is_directory()) dirs.push_back(d.path());
  }
  std::sort(dirs.begin(), dirs.end());
  std::int64_t n = 0;
  for (const fs::path& dir : dirs) {
    auto pd = std::make_shared<history::ProjectDir>();
    pd->Dir = "/home/dev/" + dir.filename().string();
    pd->DirShort = dir.filename().string();
    std::vector<fs::path> files;
    for (const auto& f : fs::directory_iterator(dir)) {
      if (f.path().extension() == ".jsonl") files.push_back(f.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      auto s = std::make_shared<history::Session>();
      s->ID = f.stem().string();
      s->Cwd = pd->Dir;
      s->FilePath = f.string();
      s->FirstMsg = "session " + std::to_string(n) + " of " + pd->DirShort;
      s->StartTime.sec = 1772600760 - n * 60;
      s->EndTime.sec = s->StartTime.sec + 1800;
      s->MsgCount = 10;
      ++n;
      targets.push_back({s->ID, s->FilePath});
      pd->Sessions.push_back(s);
    }
    m.history.Projects.push_back(pd);
  }
  app::sortRecent(m);  // as a scan leaves it: 最近's order made once
  app::rebuildSearchTexts(m);
  return m;
}

std::uint64_t readAll(const std::vector<std::string>& files, int threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> total{0};
  auto work = [&] {
    std::string bytes;
    std::uint64_t sum = 0;
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      if (!platform::readFile(files[i], bytes)) sum += bytes.size();
    }
    total += sum;
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  return total;
}

// The keys that type `text` (one per code point; a blank as "space").
std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    utf8::decode(text, i);
    std::string k = text.substr(at, i - at);
    keys.push_back(k == " " ? "space" : k);
  }
  return keys;
}

struct ModelRun {
  double ms = 0, waitMs = 0, updateMs = 0, frameMs = 0, worstTurnMs = 0;
  int reports = 0;
  std::size_t found = 0;
  bool snippetShown = false;  // the session under the cursor had its snippet by the last frame
};

// The program's loop, as far as commands go: each command runs on a thread
// of its own (a batch's each on its own) and its message waits in the inbox
// for the loop.
class CommandLoop {
 public:
  ~CommandLoop() {
    for (auto& t : threads_) t.join();
  }
  void start(tui::Cmd cmd) {
    if (!cmd) return;
    std::lock_guard lock(mu_);
    ++running_;
    threads_.emplace_back([this, cmd = std::move(cmd)] {
      std::optional<tui::Msg> msg = cmd();
      std::lock_guard lock(mu_);
      --running_;
      if (msg) inbox_.push_back(std::move(*msg));
      cv_.notify_one();
    });
  }
  // The next message; none once no command is left to send one.
  std::optional<tui::Msg> next() {
    for (;;) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !inbox_.empty() || running_ == 0; });
      if (inbox_.empty()) return std::nullopt;
      tui::Msg msg = std::move(inbox_.front());
      inbox_.erase(inbox_.begin());
      lock.unlock();
      if (auto* batch = std::any_cast<tui::BatchMsg>(&msg)) {
        for (tui::Cmd& c : batch->cmds) start(std::move(c));
        continue;
      }
      return msg;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<tui::Msg> inbox_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

// "/", the query, Enter; then the loop's turns until the search is done,
// and the snippet of the session under the cursor, asked for on the way,
// has come.
ModelRun searchThroughModel(app::Model& m, const std::string& query) {
  m.Update(tui::KeyMsg{"/"});
  m.Update(tui::KeyMsg{"ctrl+u"});
  for (const std::string& k : keysOf(query)) m.Update(tui::KeyMsg{k});
  app::render(m);
  ModelRun r;
  CommandLoop loop;
  const auto t0 = Clock::now();
  loop.start(m.Update(tui::KeyMsg{"enter"}));
  app::render(m);
  r.updateMs += msSince(t0);
  for (;;) {
    const auto tw = Clock::now();
    std::optional<tui::Msg> msg = loop.next();
    r.waitMs += msSince(tw);
    if (!msg) break;
    const auto tu = Clock::now();
    loop.start(m.Update(*msg));
    const double u = msSince(tu);
    const auto tf = Clock::now();
    std::string frame = app::render(m);
    const double f = msSince(tf);
    r.updateMs += u;
    r.frameMs += f;
    r.worstTurnMs = std::max(r.worstTurnMs, u + f);
    ++r.reports;
  }
  r.ms = msSince(t0);
  r.found = m.history.filter.content.size();
  if (const history::SessionPtr s = app::currentSession(m)) {
    const auto it = m.history.filter.content.find(s->ID);
    r.snippetShown = it != m.history.filter.content.end() && it->second.snippet.has_value();
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string home;
  int reps = 3;
  int keyRounds = 200;
  std::vector<std::string> queries;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--home" && i + 1 < argc) {
      home = argv[++i];
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--keys" && i + 1 < argc) {
      keyRounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--query" && i + 1 < argc) {
      queries.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s --home DIR [--reps N] [--keys N] [--query TEXT]...\n", argv[0]);
      return 2;
    }
  }
  if (home.empty()) {
    std::fprintf(stderr, "--home DIR is needed: a home whose .claude/projects is the store\n");
    return 2;
  }
  if (queries.empty()) queries = {"zanzibar", "登录", "parser crash", "登录 error"};
  home = fs::absolute(home).string();
  ::setenv("HOME", home.c_str(), 1);

  std::vector<history::SearchTarget> targets;
  app::Model m = storeModel(home, targets);
  const int threads = threadCount();
  const std::string indexDir = history::searchIndexDir(home);
  {
    const auto t0 = Clock::now();
    history::IndexRefresh refresh(targets, indexDir, {.threads = threads});
    while (!refresh.progress().done) refresh.waitForNews(std::chrono::milliseconds(100));
    std::printf("index brought up to date in %.1f s\n", msSince(t0) / 1e3);
  }
  std::vector<std::string> indexFiles;
  for (const auto& f : fs::directory_iterator(indexDir)) {
    if (f.path().extension() == ".idx") indexFiles.push_back(f.path().string());
  }
  std::vector<std::string> sessionFiles;
  for (const auto& t : targets) sessionFiles.push_back(t.filePath);
  readAll(sessionFiles, threads);  // into the page cache
  const std::uint64_t indexBytes = readAll(indexFiles, threads);
  std::printf("%zu sessions, index %zu files %.2f GB, %d threads, %d runs (medians)\n", targets.size(),
              indexFiles.size(), static_cast<double>(indexBytes) / 1e9, threads, reps);

  std::vector<double> floorMs;
  struct Row {
    std::vector<double> engine, model, wait, update, frame, worst;
    std::size_t found = 0, engineFound = 0;
    int reports = 0;
    bool snippet = true;
  };
  std::vector<Row> rows(queries.size());
  for (int rep = 0; rep < reps; ++rep) {
    auto t0 = Clock::now();
    readAll(indexFiles, threads);
    floorMs.push_back(msSince(t0));
    for (std::size_t q = 0; q < queries.size(); ++q) {
      Row& row = rows[q];
      t0 = Clock::now();
      history::ContentSearch s(targets, history::parseQuery(queries[q]), threads, indexDir);
      std::size_t found = 0;
      for (;;) {
        s.waitForNews(std::chrono::milliseconds(20));
        found += s.takeHits().size();
        if (s.progress().done) break;
      }
      found += s.takeHits().size();
      row.engine.push_back(msSince(t0));
      row.engineFound = found;
      const ModelRun r = searchThroughModel(m, queries[q]);
      row.model.push_back(r.ms);
      row.wait.push_back(r.waitMs);
      row.update.push_back(r.updateMs);
      row.frame.push_back(r.frameMs);
      row.worst.push_back(r.worstTurnMs);
      row.found = r.found;
      row.reports = r.reports;
      row.snippet = row.snippet && (r.found == 0 || r.snippetShown);
    }
  }
  const double floor = percentile(floorMs, 0.5);
  std::printf("%-16s %9s %9s %7s %9s %9s %9s %9s %8s %8s\n", "query", "engine", "model", "x floor",
              "waiting", "Update", "frames", "worst", "reports", "found");
  std::printf("%-16s %9.0f %9s %7.2f\n", "read index", floor, "-", 1.0);
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const Row& row = rows[q];
    const double model = percentile(row.model, 0.5);
    std::printf("%-16s %9.0f %9.0f %7.2f %9.0f %9.1f %9.1f %9.2f %8d %8zu\n",
                ("\"" + queries[q] + "\"").c_str(), percentile(row.engine, 0.5), model, model / floor,
                percentile(row.wait, 0.5), percentile(row.update, 0.5), percentile(row.frame, 0.5),
                percentile(row.worst, 0.5), row.reports, row.found);
    if (!row.snippet) std::printf("  the session under the cursor had no snippet at the end\n");
    if (row.found != row.engineFound) {
      std::printf("  the model found %zu sessions, the engine %zu\n", row.found, row.engineFound);
    }
  }

  // Keys while a search runs: each edit stops it, Enter starts it again.
  const std::string busy = "登录 error";
  m.Update(tui::KeyMsg{"/"});
  m.Update(tui::KeyMsg{"ctrl+u"});
  for (const std::string& k : keysOf(busy)) m.Update(tui::KeyMsg{k});
  tui::Cmd pending = m.Update(tui::KeyMsg{"enter"});
  std::mt19937 rng(7);
  std::vector<double> editMs, enterMs;
  int stoppedRunning = 0;
  for (int i = 0; i < keyRounds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + rng() % 38));
    if (m.history.filter.searching()) ++stoppedRunning;
    m.Update(tui::KeyMsg{"/"});
    auto t0 = Clock::now();
    m.Update(tui::KeyMsg{i % 2 == 0 ? "x" : "backspace"});
    std::string frame = app::render(m);
    editMs.push_back(msSince(t0));
    pending = nullptr;  // its report would be of a stopped search
    t0 = Clock::now();
    pending = m.Update(tui::KeyMsg{"enter"});
    frame = app::render(m);
    enterMs.push_back(msSince(t0));
  }
  app::stopContentSearch(m);
  pending = nullptr;
  std::printf("keys while searching \"%s\" (%d rounds, %d edits stopped a running search):\n",
              busy.c_str(), keyRounds, stoppedRunning);
  std::printf("  edit + frame   p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", percentile(editMs, 0.5),
              percentile(editMs, 0.99), percentile(editMs, 1.0));
  std::printf("  Enter + frame  p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", percentile(enterMs, 0.5),
              percentile(enterMs, 0.99), percentile(enterMs, 1.0));
  return 0;
}
