// Start to the first frame that lists sessions, as the user sees it: korvel
// started in a tmux pane of 120x40 in a home that holds a session store, the
// screen polled until the directory list shows the store's sessions (the
// 全部 row with a count). With the session cache, and without it (the cache
// set aside for the run and put back after it); the store's files are in
// the page cache for both. Beside them:
//   - the floor: listing the store's files and reading the first 500 lines
//     of each, on as many threads as the machine has;
//   - the harness: tmux starting a pane whose command prints a line at once,
//     to the screen holding it (part of every start figure). The tmux server
//     runs for all the runs; each run is a window of its own.
//
//   bench_start --home DIR [--reps N] [--korvel PATH]
//
// The home's .korvel/config.yaml is used when there is one; else one that
// turns the background summaries off is written for the runs and removed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/tmux.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvel::testing::TmuxSession;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The store's session files: projects/*/*.jsonl.
std::vector<std::string> storeFiles(const fs::path& projects) {
  std::vector<std::string> out;
  for (const auto& d : fs::directory_iterator(projects)) {
    if (!d.is_directory()) continue;
    for (const auto& f : fs::directory_iterator(d.path())) {
      if (f.path().extension() == ".jsonl") out.push_back(f.path().string());
    }
  }
  return out;
}

// Reads up to the 500th line end of `path`.
void readHead(const std::string& path, std::vector<char>& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  int lines = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    lines += static_cast<int>(std::count(buf.data(), buf.data() + n, '\n'));
    if (lines >= 500) break;
  }
  ::close(fd);
}

double floorRun(const fs::path& projects) {
  const auto t0 = Clock::now();
  const std::vector<std::string> files = storeFiles(projects);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
    workers.emplace_back([&] {
      std::vector<char> buf(1 << 16);
      for (std::size_t i; (i = next++) < files.size();) readHead(files[i], buf);
    });
  }
  for (auto& w : workers) w.join();
  return msSince(t0);
}

// Panes started in one tmux server that runs for all the runs, so that the
// server's own start is not part of any figure.
class Panes {
 public:
  explicit Panes(const std::string& home)
      : t_({.width = 120, .height = 40, .command = "sleep 3600", .env = {{"HOME", home}}, .workDir = home}),
        home_(home) {}
  bool ok() const { return t_.ok(); }

  // The time from starting a pane that runs `command` to its screen holding
  // what `shown` looks for; negative when it never did within 30 s.
  template <typename Shown>
  double run(const std::string& command, Shown shown) {
    const auto t0 = Clock::now();
    std::string pane = t_.tmux({"new-window", "-P", "-F", "#{pane_id} #{pane_pid}", "-c", home_, command});
    int pid = 0;
    if (const std::size_t sp = pane.find(' '); sp != std::string::npos) {
      pid = std::atoi(pane.c_str() + sp + 1);
      pane.resize(sp);
    }
    double ms = -1;
    while (msSince(t0) < 30000) {
      if (shown(t_.tmux({"capture-pane", "-p", "-t", pane}))) {
        ms = msSince(t0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    t_.tmux({"kill-pane", "-t", pane});
    // The program's own end (its files written) before the next run.
    for (int i = 0; pid > 0 && ::kill(pid, 0) == 0 && i < 500; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ms;
  }

 private:
  TmuxSession t_;
  std::string home_;
};

// The directory list shows the store: the 全部 row with a count above 0.
bool listsSessions(const std::string& screen) {
  static const std::regex row("全部 *\\(([1-9][0-9]*)\\)");
  return std::regex_search(screen, row);
}

}  // namespace

int main(int argc, char** argv) {
  std::string home;
  std::string korvel = KORVEL_EXE;
  int reps = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--home" && i + 1 < argc) {
      home = argv[++i];
    } else if (a == "--korvel" && i + 1 < argc) {
      korvel = argv[++i];
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else {
      home.clear();
      break;
    }
  }
  const fs::path projects = fs::path(home) / ".claude" / "projects";
  if (home.empty() || !fs::is_directory(projects)) {
    std::fprintf(stderr, "usage: %s --home DIR [--reps N] [--korvel PATH]   (DIR/.claude/projects holds the store)\n",
                 argv[0]);
    return 2;
  }
  const fs::path own = fs::path(home) / ".korvel";
  const fs::path config = own / "config.yaml";
  const fs::path cache = own / "session-cache.json";
  const fs::path aside = own / "session-cache.json.bench-aside";
  fs::create_directories(own);
  const bool wroteConfig = !fs::exists(config);
  if (wroteConfig) {
    if (std::FILE* f = std::fopen(config.c_str(), "wb")) {
      std::fputs("summaries:\n  background: false\n", f);
      std::fclose(f);
    }
  }

  Panes panes(home);
  if (!panes.ok()) {
    std::fprintf(stderr, "tmux could not be started\n");
    return 1;
  }
  floorRun(projects);  // the store into the page cache
  if (!fs::exists(cache)) panes.run(korvel, listsSessions);  // makes the cache
  if (!fs::exists(cache)) {
    std::fprintf(stderr, "korvel made no session cache in %s\n", own.c_str());
    return 1;
  }

  std::vector<double> harness, floor, with, without;
  for (int r = 0; r < reps; ++r) {
    harness.push_back(
        panes.run("echo ready; sleep 30", [](const std::string& s) { return s.find("ready") != std::string::npos; }));
    floor.push_back(floorRun(projects));
    with.push_back(panes.run(korvel, listsSessions));
    fs::rename(cache, aside);
    without.push_back(panes.run(korvel, listsSessions));
    fs::remove(cache);
    fs::rename(aside, cache);
    std::printf("run %d: harness %.0f ms, floor %.0f ms, with the cache %.0f ms, without it %.0f ms\n", r + 1,
                harness.back(), floor.back(), with.back(), without.back());
    std::fflush(stdout);
  }
  if (wroteConfig) fs::remove(config);
  std::printf(
      "start to the first frame listing %zu sessions (medians of %d): with the cache %.0f ms, without it %.0f ms; "
      "floor %.0f ms; the tmux harness's own part %.0f ms\n",
      storeFiles(projects).size(), reps, median(with), median(without), median(floor), median(harness));
  return 0;
}
