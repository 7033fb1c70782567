// What counting the tokens costs: the background index refresh reading
// every session file whole (a first start, or every file changed) with the
// usage counted and without, and `korvel usage` on a store whose facts are
// current, in this process and as a program of its own.
//
//   bench_usage [--sessions N] [--reps N] [--home DIR] [--keep]
//               [--korvel PATH] [--runs N] [--no-refresh]
//
// The store is generated (bench/store_gen.h) unless --home names one made
// before (by --home DIR, which makes it there and keeps it, or --keep).
// Each refresh starts from an empty index directory, on one thread as
// korvel runs it; the runs with and without usage take turns, so that a
// busy spell of the machine falls on both, and each is given in wall time
// and in the CPU time of the process (user and system), which other load
// moves far less. --korvel runs that program's `usage` --runs times (10 by
// default) with HOME set to the store's home, from its start to its exit;
// --no-refresh leaves the refresh pair out.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/usage_report.h"
#include "history/search.h"
#include "history/search_index.h"
#include "store_gen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace korvel;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double cpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

struct Timed {
  double wall = 0, cpu = 0;
};

double pct(double with, double without) { return without > 0 ? 100.0 * (with / without - 1) : 0; }

std::vector<history::SearchTarget> listTargets(const std::string& home) {
  std::vector<history::SearchTarget> out;
  for (const auto& d : fs::directory_iterator(fs::path(home) / ".claude" / "projects")) {
    if (!d.is_directory()) continue;
    for (const auto& f : fs::directory_iterator(d.path())) {
      if (f.path().extension() == ".jsonl") out.push_back({f.path().stem().string(), f.path().string()});
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.filePath < b.filePath; });
  return out;
}

Timed refresh(const std::vector<history::SearchTarget>& targets, const std::string& dir, bool usage) {
  fs::remove_all(dir);
  const double c0 = cpuMs();
  const auto t0 = Clock::now();
  {
    history::IndexRefresh r(targets, dir, {.countUsage = usage});
    while (!r.progress().done) {
      r.waitForNews(std::chrono::milliseconds(50));
      r.takeFacts();
    }
  }
  return {msSince(t0), cpuMs() - c0};
}

// `korvel usage` as a program of its own, from its start to its exit
// (standard output to /dev/null); a negative time when it fails.
Timed runProgram(const std::string& korvel, const std::string& home) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env = {"HOME=" + home};
  for (const char* keep : {"PATH", "LANG", "LC_ALL", "TZ"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = korvel, arg1 = "usage";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, korvel.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return {-1, -1};
  int status = 0;
  rusage u{};
  if (::wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, -1};
  const double wall = msSince(t0);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return {wall, ms(u.ru_utime) + ms(u.ru_stime)};
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 10000;
  int reps = 3;
  int runs = 10;
  bool keep = false, pair = true;
  std::string home;
  std::vector<std::string> korvels;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sessions" && i + 1 < argc) {
      sessions = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--home" && i + 1 < argc) {
      home = argv[++i];
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--korvel" && i + 1 < argc) {
      korvels.push_back(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-refresh") {
      pair = false;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--sessions N] [--reps N] [--home DIR] [--keep] [--korvel PATH] [--runs N] "
                   "[--no-refresh]\n",
                   argv[0]);
      return 2;
    }
  }
  const bool made = home.empty();
  if (made) {
    char tmpl[] = "/tmp/korvel-bench-usage-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    home = tmpl;
  }
  if (!fs::exists(fs::path(home) / ".claude" / "projects")) {
    bench::GenOptions o;
    o.sessions = sessions;
    const auto t0 = Clock::now();
    const bench::GenStats st = bench::StoreGenerator(o).generate(home);
    std::printf("store: %d sessions, %.2f GB, made in %.1f s (%s)\n", sessions, static_cast<double>(st.bytes) / 1e9,
                msSince(t0) / 1e3, home.c_str());
  }
  const auto targets = listTargets(home);
  const std::string scratch = home + "/bench-index";
  if (pair) {
    refresh(targets, scratch, false);  // the store into the page cache
    std::vector<double> with, without, withCpu, withoutCpu, ratio, ratioCpu;
    for (int r = 0; r < reps; ++r) {
      // The order turns each round, so that neither run always follows the
      // other (whose index files the system may still be writing out).
      Timed a, b;
      if (r % 2 == 0) {
        a = refresh(targets, scratch, false);
        b = refresh(targets, scratch, true);
      } else {
        b = refresh(targets, scratch, true);
        a = refresh(targets, scratch, false);
      }
      without.push_back(a.wall);
      with.push_back(b.wall);
      withoutCpu.push_back(a.cpu);
      withCpu.push_back(b.cpu);
      ratio.push_back(pct(b.wall, a.wall));
      ratioCpu.push_back(pct(b.cpu, a.cpu));
      std::printf(
          "run %d: without usage %.0f ms (CPU %.0f ms), with usage %.0f ms (CPU %.0f ms): %+.1f%% (CPU %+.1f%%)\n",
          r + 1, a.wall, a.cpu, b.wall, b.cpu, ratio.back(), ratioCpu.back());
      std::fflush(stdout);
    }
    fs::remove_all(scratch);
    auto range = [](const std::vector<double>& v) {
      return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    };
    std::printf("refresh of %zu files, every file read (medians of %d):\n", targets.size(), reps);
    std::printf("  wall: without usage %.0f ms, with %.0f ms (%+.1f%%; runs %+.1f%% to %+.1f%%, median %+.1f%%)\n",
                median(without), median(with), pct(median(with), median(without)), range(ratio).first,
                range(ratio).second, median(ratio));
    std::printf("  CPU:  without usage %.0f ms, with %.0f ms (%+.1f%%; runs %+.1f%% to %+.1f%%, median %+.1f%%)\n",
                median(withoutCpu), median(withCpu), pct(median(withCpu), median(withoutCpu)),
                range(ratioCpu).first, range(ratioCpu).second, median(ratioCpu));
  }

  // korvel usage with the facts current: the scan (cache current), the
  // refresh that finds nothing to read, the report.
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("CLAUDE_CONFIG_DIR");
  std::fflush(stdout);
  const int out = ::dup(1);
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  app::runUsageCommand({});  // brings the facts and the scan cache up to date
  std::vector<double> report;
  for (int r = 0; r < std::max(reps, 5); ++r) {
    const auto t0 = Clock::now();
    app::runUsageCommand({});
    report.push_back(msSince(t0));
  }
  std::fflush(stdout);
  ::dup2(out, 1);
  std::printf("korvel usage, facts current, %zu sessions, in the process (median of %zu): %.0f ms (fastest %.0f ms)\n",
              targets.size(), report.size(), median(report), *std::min_element(report.begin(), report.end()));
  std::vector<std::vector<double>> wall(korvels.size()), cpu(korvels.size());
  for (int r = 0; r < runs; ++r) {
    for (std::size_t k = 0; k < korvels.size(); ++k) {
      const Timed t = runProgram(korvels[k], home);
      if (t.wall < 0) {
        std::fprintf(stderr, "%s usage failed\n", korvels[k].c_str());
        return 1;
      }
      wall[k].push_back(t.wall);
      cpu[k].push_back(t.cpu);
    }
  }
  for (std::size_t k = 0; k < korvels.size(); ++k) {
    std::vector<double> w = wall[k];
    std::sort(w.begin(), w.end());
    std::string each;
    for (double ms : w) each += (each.empty() ? "" : " ") + std::to_string(static_cast<int>(ms + 0.5));
    std::printf("%s usage, start to exit (median of %d): %.0f ms (fastest %.0f, slowest %.0f; %s); CPU %.0f ms\n",
                korvels[k].c_str(), runs, median(w), w.front(), w.back(), each.c_str(), median(cpu[k]));
  }
  if (made && !keep) fs::remove_all(home);
  return 0;
}
