// Frame cost on the history tab with a very large history: `render` alone,
// and a key press followed by the frame it causes, with 10,000 and 50,000
// sessions under "全部" at 120x40 and the cursor at the top, in the middle
// and at the end of the list.
#include <benchmark/benchmark.h>

#include <string>

#include "app/keys.h"
#include "app/model.h"
#include "app/render.h"
#include "workspace/workspace.h"

namespace {

using korvel::app::Model;

const char* const kWords[] = {"修复", "登录", "页面", "fix", "the", "build", "重构", "缓存",
                              "层",   "add",  "tests", "for", "解析", "器",   "update", "docs"};

// `total` sessions spread over 200 projects; titles of 20 to 60 cells, a
// few of them wrapping over two or three lines; one session in 100 starred.
Model bigModel(int total) {
  korvel::workspace::Groups = {{"LAB", ""}};
  korvel::workspace::AllWorkspaces.clear();
  korvel::workspace::wsByNum.clear();

  Model m;
  m.activeGroup = 1;  // the history tab
  m.width = 120;
  m.height = 40;
  m.history.Loaded = true;
  m.history.FocusPanel = 1;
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

}  // namespace

BENCHMARK_MAIN();

// Link stand-ins for services whose modules may not be merged yet; weak, so
// the real definitions win once present. The benchmark never calls them.
#include "history/scan.h"
#include "history/summary.h"
#include "update/update.h"

namespace korvel::update {
[[gnu::weak]] std::optional<Offer> checkForUpdate() { return std::nullopt; }
[[gnu::weak]] Error selfUpdate(const std::string&, const std::string&, const std::string&) {
  return Error("self-update not built");
}
}  // namespace korvel::update

namespace korvel::history {
[[gnu::weak]] ScanResult scanAllProjects() { return {}; }
[[gnu::weak]] SummaryResult generateAISummary(const std::string&) { return {}; }
[[gnu::weak]] void saveSummaryToCache(const std::string&, const std::string&,
                                      const std::vector<std::string>&,
                                      const std::vector<std::string>&) {}
}  // namespace korvel::history
