// Frame cost on the history tab with a very large history: `render` alone,
// and a key press followed by the frame it causes, with 10,000 and 50,000
// sessions under "全部" at 120x40 and the cursor at the top, in the middle
// and at the end of the list; and the latency of a key press while finished
// summaries are being stored into a session cache of 10,000 entries; and a
// key press in the filter's query line with its frame.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/keys.h"
#include "app/messages.h"
#include "app/model.h"
#include "app/render.h"
#include "history/cache.h"
#include "history/summary.h"
#include "workspace/workspace.h"

namespace {

using korvel::app::Model;
using korvel::app::Tab;

const char* const kWords[] = {"修复", "登录", "页面",  "fix", "the",  "build", "重构",   "缓存",
                              "层",   "add",  "tests", "for", "解析", "器",    "update", "docs"};

// `total` sessions spread over 200 projects; titles of 20 to 60 cells, a
// few of them wrapping over two or three lines; one session in 100 starred.
Model bigModel(int total) {
  korvel::workspace::Groups = {{"LAB", ""}};
  korvel::workspace::AllWorkspaces.clear();
  korvel::workspace::wsByNum.clear();

  Model m;
  m.tab = Tab::History;
  m.width = 120;
  m.height = 40;
  m.history.Loaded = true;
  m.history.FocusPanel = korvel::app::HistoryFocus::Sessions;
  m.history.Favorites.emplace();
  const int projects = 200;
  for (int p = 0; p < projects; ++p) {
    auto pd = std::make_shared<korvel::history::ProjectDir>();
    pd->Dir = "/home/user/work/project-" + std::to_string(p);
    pd->DirShort = "project-" + std::to_string(p);
    m.history.Projects.push_back(pd);
  }
  for (int i = 0; i < total; ++i) {
    auto s = std::make_shared<korvel::history::Session>();
    s->ID = "0b7c6a1e-3f2d-4c5b-9a8e-" + std::to_string(100000000000 + i);
    s->Cwd = m.history.Projects[static_cast<std::size_t>(i % projects)]->Dir;
    std::string title;
    for (int k = 0; k < 6 + i % 13; ++k) title += std::string(kWords[(i + k * 7) % 16]) + " ";
    s->FirstMsg = title;
    if (i % 3 == 0) s->AISummary = "总结: " + title.substr(0, title.size() / 2);
    s->StartTime.sec = 1772600760 - i * 60;
    s->EndTime.sec = s->StartTime.sec + 1800;
    s->MsgCount = i % 50;
    s->Completed = {"写了测试", "fixed the parser"};
    s->Pending = {"ship it"};
    if (i % 100 == 0) m.history.Favorites->insert(s->ID);
    m.history.Projects[static_cast<std::size_t>(i % projects)]->Sessions.push_back(s);
  }
  return m;
}

std::int64_t cursorAt(int total, int where) {
  switch (where) {
    case 0:
      return 0;
    case 1:
      return total / 2;
    default:
      return total - 1;
  }
}

void BM_Render(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  Model m = bigModel(total);
  m.history.SessCursor = cursorAt(total, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    std::string frame = korvel::app::render(m);
    benchmark::DoNotOptimize(frame);
  }
  state.counters["sessions"] = total;
}

// A key press and the frame after it. Down and up alternate so the cursor
// stays where the case puts it.
void BM_KeyAndRender(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  Model m = bigModel(total);
  m.history.SessCursor = cursorAt(total, static_cast<int>(state.range(1)));
  bool down = m.history.SessCursor == 0;
  for (auto _ : state) {
    auto cmd = korvel::app::handleKey(m, down ? "j" : "k");
    benchmark::DoNotOptimize(cmd);
    std::string frame = korvel::app::render(m);
    benchmark::DoNotOptimize(frame);
    down = !down;
  }
  state.counters["sessions"] = total;
}

// The worst frame: the favourites changed since the last one, so the count
// behind "★ 收藏" is taken afresh over every session.
void BM_RenderAfterStarChange(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  Model m = bigModel(total);
  m.history.SessCursor = cursorAt(total, static_cast<int>(state.range(1)));
  const std::string id = m.history.Projects[0]->Sessions[1]->ID;
  for (auto _ : state) {
    if (!m.history.Favorites->erase(id)) m.history.Favorites->insert(id);
    std::string frame = korvel::app::render(m);
    benchmark::DoNotOptimize(frame);
  }
  state.counters["sessions"] = total;
}

// A home of its own (HOME points at it) holding a session cache with an
// entry for every session of `m`; removed again, and HOME restored, at the end.
class CacheHome {
 public:
  explicit CacheHome(const Model& m) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    ::setenv("HOME", dir_.c_str(), 1);
    korvel::history::CacheMap cache;
    korvel::history::Instant mod;
    mod.sec = 1772600000;
    for (const auto& p : m.history.Projects) {
      for (const auto& s : p->Sessions) {
        auto e = korvel::history::cacheEntryFrom(*s, mod);
        e.FilePath = "/home/user/.claude/projects/" + p->DirShort + "/" + s->ID + ".jsonl";
        cache.emplace(s->ID, std::move(e));
      }
    }
    korvel::history::saveCache(dir_, cache);
  }
  ~CacheHome() {
    if (oldHome_) ::setenv("HOME", oldHome_->c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  CacheHome(const CacheHome&) = delete;
  CacheHome& operator=(const CacheHome&) = delete;
  std::uintmax_t cacheBytes() const {
    std::error_code ec;
    return std::filesystem::file_size(korvel::history::cachePath(dir_), ec);
  }

 private:
  std::string dir_;
  std::optional<std::string> oldHome_;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// Key latency while summaries are stored: each iteration is what the loop
// does when a summary result and a key press arrive together. The summary
// message is handled first (Update, then its frame; a command it returns is
// started on a thread of its own, as the runtime does), then the key (Update,
// then its frame). The time measured runs from the arrival of both to the
// key's frame: the time the key waited plus its own cost. The summaries go
// to a real session cache of 10,000 entries; `claude` is never run. With
// "storing" 0 no summary arrives: the same key and frame, for comparison
// under the same load.
void BM_KeyWhileStoringSummaries(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  const bool storing = state.range(1) != 0;
  Model m = bigModel(total);
  std::vector<std::string> ids;
  for (const auto& p : m.history.Projects) {
    for (const auto& s : p->Sessions) ids.push_back(s->ID);
  }
  CacheHome home(m);
  korvel::app::CommandSeams seams = korvel::app::realCommandSeams();
  seams.generateAISummary = [](const std::string&, const std::string&) {
    return korvel::history::SummaryResult{};
  };
  seams.scanAllProjects = [](korvel::history::ScanProgress&) {
    return korvel::history::ScanResult{};
  };
  korvel::app::ScopedCommandSeams scoped(seams);

  std::vector<std::thread> workers;
  std::vector<double> latencies;
  std::size_t n = 0;
  bool down = true;
  for (auto _ : state) {
    const std::string& id = ids[(n * 7919) % ids.size()];
    korvel::app::SummaryResultMsg result{id, "总结 " + std::to_string(n), {"写了测试"}, {"ship"}};
    ++n;
    const auto arrived = std::chrono::steady_clock::now();
    if (storing) {
      if (auto cmd = m.Update(result)) workers.emplace_back([cmd = std::move(cmd)] { cmd(); });
      std::string frame = korvel::app::render(m);
      benchmark::DoNotOptimize(frame);
    }
    auto keyCmd = m.Update(korvel::tui::KeyMsg{down ? "j" : "k"});
    benchmark::DoNotOptimize(keyCmd);
    std::string frame = korvel::app::render(m);
    benchmark::DoNotOptimize(frame);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - arrived;
    state.SetIterationTime(took.count());
    latencies.push_back(took.count() * 1e3);
    down = !down;
  }
  for (auto& w : workers) w.join();
  state.counters["sessions"] = total;
  state.counters["cache_MB"] = static_cast<double>(home.cacheBytes()) / 1e6;
  state.counters["median_ms"] = percentile(latencies, 0.5);
  state.counters["p95_ms"] = percentile(latencies, 0.95);
}

// A key press in the open query line and the frame after it: the filter is
// applied to every session's folded text on each press. The query "fix 缓存"
// loses its last character and gets it back in turn, so every press changes
// which sessions pass (most of them do). The texts are folded
// before the timing starts, as a scan does on its worker.
void BM_QueryKeyAndRender(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  Model m = bigModel(total);
  m.history.FocusPanel = korvel::app::HistoryFocus::Dirs;
  m.history.SessCursor = cursorAt(total, 1);
  korvel::app::handleKey(m, "/");
  for (const char* key : {"f", "i", "x", "space", "缓", "存"}) korvel::app::handleKey(m, key);
  std::vector<double> latencies;
  bool drop = true;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto cmd = korvel::app::handleKey(m, drop ? "backspace" : "存");
    benchmark::DoNotOptimize(cmd);
    std::string frame = korvel::app::render(m);
    benchmark::DoNotOptimize(frame);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    latencies.push_back(took.count() * 1e3);
    drop = !drop;
  }
  std::size_t shown = 0;
  for (const auto& list : m.history.filter.shown) shown += list.size();
  state.counters["sessions"] = total;
  state.counters["passing"] = static_cast<double>(shown);
  state.counters["median_ms"] = percentile(latencies, 0.5);
}

// Args: sessions, cursor (0 top, 1 middle, 2 end).
void cases(benchmark::internal::Benchmark* b) {
  for (int total : {10000, 50000}) {
    for (int where : {0, 1, 2}) b->Args({total, where});
  }
  b->ArgNames({"sessions", "cursor"})->Unit(benchmark::kMicrosecond)->Repetitions(5);
}

BENCHMARK(BM_Render)->Apply(cases);
BENCHMARK(BM_KeyAndRender)->Apply(cases);
BENCHMARK(BM_RenderAfterStarChange)->Apply(cases);
BENCHMARK(BM_QueryKeyAndRender)
    ->Arg(10000)
    ->Arg(50000)
    ->ArgName("sessions")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);
BENCHMARK(BM_KeyWhileStoringSummaries)
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->ArgNames({"sessions", "storing"})
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
