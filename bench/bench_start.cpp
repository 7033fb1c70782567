// Start to the first frame that lists sessions, as the user sees it: korvel
// started in a tmux pane of 120x40 in a home that holds a session store, the
// screen polled until the directory list shows the store's sessions (the
// 全部 row with a count). With the session cache, and without it (the cache
// set aside for the run and put back after it); the store's files are in
// the page cache for both. Without the cache, two times: to the first frame
// listing sessions (a staged start shows the newest first) and to the frame
// listing all of them (the 全部 count the run with the cache showed).
// Beside them:
//   - the floor: listing the store's files and reading the first 500 lines
//     of each, on as many threads as the machine has;
//   - the harness: tmux starting a pane whose command prints a line at once,
//     to the screen holding it (part of every start figure). The tmux server
//     runs for all the runs; each run is a window of its own.
//
//   bench_start --home DIR [--reps N] [--korvel PATH] [--watch]
//
// --watch measures the list that keeps itself current instead: after a start
// with the cache, the CPU time korvel takes over 10 s of doing nothing (from
// 30 s after its start, its background index refresh long ended), then the
// time from a new session file renamed into the store to the 全部 row
// counting it, and from its removal to the row counting it no more.
//
// The home's .korvel/config.yaml is used when there is one; else one that
// turns the background summaries off is written for the runs and removed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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
  struct Pane {
    std::string id;
    int pid = 0;  // the command's, which the pane execs
  };

  explicit Panes(const std::string& home)
      : t_({.width = 120, .height = 40, .command = "sleep 3600", .env = {{"HOME", home}}, .workDir = home}),
        home_(home) {}
  bool ok() const { return t_.ok(); }

  Pane start(const std::string& command) {
    std::string out = t_.tmux({"new-window", "-P", "-F", "#{pane_id} #{pane_pid}", "-c", home_, "exec " + command});
    Pane pane;
    if (const std::size_t sp = out.find(' '); sp != std::string::npos) {
      pane.pid = std::atoi(out.c_str() + sp + 1);
      pane.id = out.substr(0, sp);
    }
    return pane;
  }

  // Milliseconds from `t0` to the pane's screen holding what `shown` looks
  // for; negative when it never did within 30 s of t0.
  template <typename Shown>
  double waitFor(const Pane& pane, Shown shown, Clock::time_point t0) {
    while (msSince(t0) < 30000) {
      if (shown(t_.tmux({"capture-pane", "-p", "-t", pane.id}))) return msSince(t0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
  }

  // Ends the pane's command, and waits for its end (its files written).
  void stop(const Pane& pane) {
    t_.tmux({"kill-pane", "-t", pane.id});
    for (int i = 0; pane.pid > 0 && ::kill(pane.pid, 0) == 0 && i < 500; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The time from starting a pane that runs `command` to its screen holding
  // what `shown` looks for; negative when it never did within 30 s.
  template <typename Shown>
  double run(const std::string& command, Shown shown) {
    const auto t0 = Clock::now();
    const Pane pane = start(command);
    const double ms = waitFor(pane, shown, t0);
    stop(pane);
    return ms;
  }

 private:
  TmuxSession t_;
  std::string home_;
};

// The CPU time process `pid` has taken so far (all its threads), in ms.
double cpuMs(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "rb");
  if (f == nullptr) return -1;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // Past the command's name, which may hold spaces: fields 14 and 15 are
  // the user and system times, in clock ticks.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return -1;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The 全部 row's count; -1 when the screen has none.
long allCount(const std::string& screen) {
  static const std::regex row("全部 *\\(([0-9]+)\\)");
  std::smatch m;
  return std::regex_search(screen, m, row) ? std::stol(m[1]) : -1;
}

// The directory list shows the store: the 全部 row with a count above 0.
bool listsSessions(const std::string& screen) {
  static const std::regex row("全部 *\\(([1-9][0-9]*)\\)");
  return std::regex_search(screen, row);
}

// A session file of the store (the smallest, so that its copy is quick to
// read) and the folder it is in.
fs::path smallestSession(const fs::path& projects) {
  fs::path best;
  std::uintmax_t size = UINTMAX_MAX;
  for (const auto& d : fs::directory_iterator(projects)) {
    if (!d.is_directory()) continue;
    for (const auto& f : fs::directory_iterator(d.path())) {
      if (f.path().extension() == ".jsonl" && f.file_size() < size) {
        size = f.file_size();
        best = f.path();
      }
    }
  }
  return best;
}

int watchRuns(Panes& panes, const std::string& korvel, const fs::path& projects, int reps) {
  const fs::path source = smallestSession(projects);
  const fs::path added = source.parent_path() / "00000000-0000-4000-8000-00000000bec4.jsonl";
  const fs::path staged = projects.parent_path() / "bench-watch.jsonl.part";
  std::vector<double> idle, appear, vanish;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    const Panes::Pane pane = panes.start(korvel);
    long before = -1;
    panes.waitFor(pane, [&](const std::string& s) { return (before = allCount(s)) > 0; }, t0);
    std::this_thread::sleep_for(std::chrono::seconds(30) - (Clock::now() - t0));
    const double cpu0 = cpuMs(pane.pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    idle.push_back(cpuMs(pane.pid) - cpu0);

    fs::copy_file(source, staged, fs::copy_options::overwrite_existing);
    const auto t1 = Clock::now();
    fs::rename(staged, added);
    appear.push_back(panes.waitFor(pane, [&](const std::string& s) { return allCount(s) == before + 1; }, t1));
    const auto t2 = Clock::now();
    fs::remove(added);
    vanish.push_back(panes.waitFor(pane, [&](const std::string& s) { return allCount(s) == before; }, t2));
    panes.stop(pane);
    std::printf("run %d: CPU over 10 s idle %.0f ms; a new session listed in %.0f ms, a removed one gone in %.0f ms\n",
                r + 1, idle.back(), appear.back(), vanish.back());
    std::fflush(stdout);
  }
  std::printf("the watched list (medians of %d): CPU over 10 s idle %.0f ms; new session listed in %.0f ms; "
              "removed one gone in %.0f ms\n",
              reps, median(idle), median(appear), median(vanish));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string home;
  std::string korvel = KORVEL_EXE;
  int reps = 5;
  bool watch = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--home" && i + 1 < argc) {
      home = argv[++i];
    } else if (a == "--korvel" && i + 1 < argc) {
      korvel = argv[++i];
    } else if (a == "--watch") {
      watch = true;
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else {
      home.clear();
      break;
    }
  }
  const fs::path projects = fs::path(home) / ".claude" / "projects";
  if (home.empty() || !fs::is_directory(projects)) {
    std::fprintf(stderr, "usage: %s --home DIR [--reps N] [--korvel PATH] [--watch]   (DIR/.claude/projects holds the store)\n",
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

  if (watch) {
    const int rc = watchRuns(panes, korvel, projects, reps);
    if (wroteConfig) fs::remove(config);
    return rc;
  }

  std::vector<double> harness, floor, with, without, withoutAll;
  for (int r = 0; r < reps; ++r) {
    harness.push_back(
        panes.run("sh -c 'echo ready; sleep 30'", [](const std::string& s) { return s.find("ready") != std::string::npos; }));
    floor.push_back(floorRun(projects));
    long all = -1;
    with.push_back(panes.run(korvel, [&](const std::string& s) { return (all = allCount(s)) > 0; }));
    fs::rename(cache, aside);
    {
      const auto t0 = Clock::now();
      const Panes::Pane pane = panes.start(korvel);
      // One poll for both: the first screen that lists sessions may be
      // the whole list.
      double first = -1;
      withoutAll.push_back(panes.waitFor(
          pane,
          [&](const std::string& s) {
            if (first < 0 && listsSessions(s)) first = msSince(t0);
            return allCount(s) >= all;
          },
          t0));
      without.push_back(first);
      panes.stop(pane);
    }
    fs::remove(cache);
    fs::rename(aside, cache);
    std::printf("run %d: harness %.0f ms, floor %.0f ms, with the cache %.0f ms, without it %.0f ms (all %ld listed "
                "at %.0f ms)\n",
                r + 1, harness.back(), floor.back(), with.back(), without.back(), all, withoutAll.back());
    std::fflush(stdout);
  }
  if (wroteConfig) fs::remove(config);
  std::printf(
      "start to the first frame listing %zu sessions (medians of %d): with the cache %.0f ms, without it %.0f ms "
      "(all listed at %.0f ms); floor %.0f ms; the tmux harness's own part %.0f ms\n",
      storeFiles(projects).size(), reps, median(with), median(without), median(withoutAll), median(floor),
      median(harness));
  return 0;
}
