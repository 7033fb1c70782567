// The session reader on one generated session of about 200 MB (records as
// claude writes them, from store_gen.h, put end to end in one file):
//   open      "v" on the history tab and the first frame of the reader;
//   screen    a screen down (PgDn) and the frame it causes, from the top,
//             through the middle and from a third of the way on;
//   memory    the heap the reader adds to the history tab's own (counter
//             "added_MB"), after the first screen and after 2,000 screens down;
//   find      "/" + a query + Enter, n, N and a resize, every turn of the
//             loop timed (BM_FindKeyToFrame, below).
// Each figure is a median (counter "median_ms") unless said otherwise; the file is read from the
// page cache (it was just written), as when a session is reopened.
// Usage: bench_reader [--mb 200] [benchmark flags]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/model.h"
#include "app/reader.h"
#include "app/render.h"
#include "store_gen.h"
#include "workspace/workspace.h"

namespace {

namespace fs = std::filesystem;
using korvel::app::Model;
using korvel::app::Tab;
using Clock = std::chrono::steady_clock;

std::uint64_t gTargetMB = 200;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Heap in use now, in MB (glibc): what the reader holds, unlike the resident
// size, which keeps whatever an earlier run freed.
double heapMB() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd) / (1024.0 * 1024.0);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One big session file, made once per run and removed at exit.
struct BigSession {
  fs::path dir;
  fs::path file;
  std::uint64_t bytes = 0;
  bool needle = false;

  BigSession() {
    dir = fs::temp_directory_path() / ("korvel-bench-reader-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    file = dir / "big.jsonl";
    std::ofstream out(file, std::ios::binary);
    for (std::uint64_t round = 0; bytes < gTargetMB << 20; ++round) {
      korvel::bench::GenOptions o;
      o.sessions = 100;
      o.sessionsPerProject = 100;
      o.seed = 1000 + round;
      const fs::path home = dir / ("gen" + std::to_string(round));
      auto st = korvel::bench::StoreGenerator(o).generate(home.string());
      for (const auto& f : st.files) {
        std::ifstream in(f, std::ios::binary);
        out << in.rdbuf();
      }
      bytes += st.bytes;
      fs::remove_all(home);
      if (!needle && bytes >= (gTargetMB << 20) * 2 / 3) {
        // The one message the find benchmark looks for, two thirds in.
        const std::string line =
            R"({"type":"user","message":{"role":"user","content":"the needle-two-thirds here"},)"
            R"("timestamp":"2026-03-01T10:00:00Z","cwd":"/home/dev/work/project-0","sessionId":"big"})"
            "\n";
        out << line;
        bytes += line.size();
        needle = true;
      }
    }
  }
  ~BigSession() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

BigSession& bigSession() {
  static BigSession s;
  return s;
}

// The history tab at 120x40 with the big session under the cursor.
Model historyModel() {
  korvel::workspace::Groups = {{"LAB", ""}};
  korvel::workspace::AllWorkspaces.clear();
  korvel::workspace::wsByNum.clear();
  Model m;
  m.tab = Tab::History;
  m.width = 120;
  m.height = 40;
  m.history.Loaded = true;
  m.history.FocusPanel = korvel::app::HistoryFocus::Sessions;
  auto pd = std::make_shared<korvel::history::ProjectDir>();
  pd->Dir = "/home/dev/work/project-0";
  pd->DirShort = "project-0";
  auto s = std::make_shared<korvel::history::Session>();
  s->ID = "big";
  s->Cwd = pd->Dir;
  s->FirstMsg = "a very long session";
  s->FilePath = bigSession().file.string();
  s->MsgCount = 123456;
  pd->Sessions.push_back(s);
  m.history.Projects.push_back(pd);
  return m;
}

void BM_OpenFirstScreen(benchmark::State& state) {
  bigSession();
  std::vector<double> ms;
  double addedMB = 0;
  for (auto _ : state) {
    Model m = historyModel();
    korvel::app::render(m);  // the history tab's own frame first
    const double before = heapMB();
    const auto t0 = Clock::now();
    m.Update(korvel::tui::KeyMsg{"v"});  // the count of unreadable lines is not run
    std::string frame = korvel::app::render(m);
    ms.push_back(msSince(t0));
    benchmark::DoNotOptimize(frame);
    addedMB = std::max(addedMB, heapMB() - before);
    if (!m.reader) state.SkipWithError("the reader did not open");
  }
  state.counters["median_ms"] = median(ms);
  state.counters["added_MB"] = addedMB;
  state.counters["file_MB"] = static_cast<double>(bigSession().bytes) / (1 << 20);
  state.counters["lines"] = 0;
  Model m = historyModel();
  m.Update(korvel::tui::KeyMsg{"v"});
  if (m.reader) state.counters["lines"] = static_cast<double>(m.reader->file->lineCount());
}

// A screen down and its frame. range(0): where the reader starts, in
// thousandths of the file's lines.
void BM_ScreenDown(benchmark::State& state) {
  Model m = historyModel();
  korvel::app::render(m);
  const double before = heapMB();
  m.Update(korvel::tui::KeyMsg{"v"});
  auto& r = *m.reader;
  const std::size_t start = r.file->lineCount() * static_cast<std::size_t>(state.range(0)) / 1000;
  r.top = r.cursor = {start, 0};
  korvel::app::moveLines(r, 1);
  korvel::app::render(m);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    m.Update(korvel::tui::KeyMsg{"pgdown"});
    std::string frame = korvel::app::render(m);
    ms.push_back(msSince(t0));
    benchmark::DoNotOptimize(frame);
  }
  state.counters["median_ms"] = median(ms);
  state.counters["added_MB"] = heapMB() - before;
  state.counters["rows_laid_out_items"] = static_cast<double>(r.rows.size());
}

// "/" + a query + Enter, then n, N and a change of the terminal's width,
// on the big session, each turn of the loop (a key, a resize or a piece of
// the reader's work, with its frame) timed; the typing of the query is timed
// too; last, the width back and n at once, while the hits are counted again
// ("n counting"). Counters: the median, the 99th percentile and the longest
// turn, the turns, and for each key the time from it to the cursor on the
// hit (or "not found": `*_found_ms`) and to the end of the reader's work,
// the count of hits included (`*_done_ms`). range(0): the time one piece may
// take, in microseconds (0: the whole search in the key's own turn, as
// before it went in pieces; then only Enter and n). range(1): 0 a word
// found nowhere (the whole file, then "not found"), 1 a word first found
// two thirds of the way in.
void BM_FindKeyToFrame(benchmark::State& state) {
  const std::string query = state.range(1) == 0 ? "zanzibar" : "needle-two-thirds";
  const bool whole = state.range(0) == 0;
  std::vector<double> turns;
  std::map<std::string, std::vector<double>> found, done;
  for (auto _ : state) {
    Model m = historyModel();
    korvel::app::render(m);
    m.Update(korvel::tui::KeyMsg{"v"});
    if (!m.reader) {
      state.SkipWithError("the reader did not open");
      return;
    }
    m.reader->findSlice = whole ? std::chrono::microseconds(std::chrono::hours(1))
                                : std::chrono::microseconds(state.range(0));
    // One message and its frame, timed; then every command it brings, as the
    // loop would run them, each message a turn of its own.
    std::string frame;
    const auto turn = [&](const korvel::tui::Msg& msg) {
      const auto t = Clock::now();
      korvel::tui::Cmd cmd = m.Update(msg);
      frame = korvel::app::render(m);
      turns.push_back(msSince(t));
      return cmd;
    };
    // Without `drain`, the commands are left for the next message's run.
    std::deque<korvel::tui::Cmd> queue;
    const auto run = [&](const std::string& name, const korvel::tui::Msg& msg, bool drain = true) {
      const auto t0 = Clock::now();
      if (korvel::tui::Cmd cmd = turn(msg)) queue.push_back(std::move(cmd));
      bool seen = false;
      const auto foundYet = [&] {
        if (!seen && m.reader && !m.reader->finding) {
          found[name].push_back(msSince(t0));
          seen = true;
        }
      };
      foundYet();
      while (drain && !queue.empty()) {
        korvel::tui::Cmd cmd = std::move(queue.front());
        queue.pop_front();
        std::optional<korvel::tui::Msg> next = cmd();
        if (!next) continue;
        if (auto* batch = std::any_cast<korvel::tui::BatchMsg>(&*next)) {
          for (auto& c : batch->cmds) queue.push_back(std::move(c));
          continue;
        }
        if (korvel::tui::Cmd more = turn(*next)) queue.push_back(std::move(more));
        foundYet();
      }
      done[name].push_back(msSince(t0));
    };
    run("slash", korvel::tui::KeyMsg{"/"});
    for (char c : query) run("typing", korvel::tui::KeyMsg{std::string(1, c)});
    run("enter", korvel::tui::KeyMsg{"enter"});
    run("n", korvel::tui::KeyMsg{"n"});
    if (!whole) {
      run("N", korvel::tui::KeyMsg{"N"});
      run("resize", korvel::tui::WindowSizeMsg{100, 40});
      // Back to 120 columns, and n at once: while the hits are counted again.
      run("resize back", korvel::tui::WindowSizeMsg{120, 40}, false);
      run("n counting", korvel::tui::KeyMsg{"n"});
    }
    benchmark::DoNotOptimize(frame);
  }
  std::sort(turns.begin(), turns.end());
  state.counters["p50_turn_ms"] = turns[turns.size() / 2];
  state.counters["p99_turn_ms"] = turns[std::min(turns.size() - 1, turns.size() * 99 / 100)];
  state.counters["max_turn_ms"] = turns.back();
  state.counters["turns"] = static_cast<double>(turns.size());
  for (const std::string name : {"enter", "n", "N", "resize", "n counting"}) {
    std::string key = name;
    std::replace(key.begin(), key.end(), ' ', '_');
    if (found.count(name) && name != "resize")
      state.counters[key + "_found_ms"] = median(found[name]);
    if (done.count(name)) state.counters[key + "_done_ms"] = median(done[name]);
  }
}

BENCHMARK(BM_OpenFirstScreen)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenDown)->Arg(0)->Arg(333)->Arg(500)->Iterations(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindKeyToFrame)
    ->Args({0, 0})
    ->Args({2000, 0})
    ->Args({0, 1})
    ->Args({2000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mb") == 0 && i + 1 < argc) {
      gTargetMB = std::strtoull(argv[++i], nullptr, 10);
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
