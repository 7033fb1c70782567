// What counting the tokens costs: the background index refresh reading
// every session file whole (a first start, or every file changed) with the
// usage counted and without, and `korvel usage` on a store whose facts are
// current.
//
//   bench_usage [--sessions N] [--reps N] [--home DIR] [--keep]
//
// The store is generated (bench/store_gen.h) unless --home names one made
// before (by --home DIR, which makes it there and keeps it, or --keep). Each refresh starts from an empty index directory,
// on one thread as korvel runs it; the runs with and without usage take
// turns, so that a busy spell of the machine falls on both.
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
  return v.empty() ? 0 : v[v.size() / 2];
}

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

double refresh(const std::vector<history::SearchTarget>& targets, const std::string& dir, bool usage) {
  fs::remove_all(dir);
  const auto t0 = Clock::now();
  history::IndexRefresh r(targets, dir, {.countUsage = usage});
  while (!r.progress().done) {
    r.waitForNews(std::chrono::milliseconds(50));
    r.takeFacts();
  }
  return msSince(t0);
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 10000;
  int reps = 3;
  bool keep = false;
  std::string home;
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
    } else {
      std::fprintf(stderr, "usage: %s [--sessions N] [--reps N] [--home DIR] [--keep]\n", argv[0]);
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
  refresh(targets, scratch, false);  // the store into the page cache
  std::vector<double> with, without;
  for (int r = 0; r < reps; ++r) {
    // The order turns each round, so that neither run always follows the
    // other (whose index files the system may still be writing out).
    if (r % 2 == 0) {
      without.push_back(refresh(targets, scratch, false));
      with.push_back(refresh(targets, scratch, true));
    } else {
      with.push_back(refresh(targets, scratch, true));
      without.push_back(refresh(targets, scratch, false));
    }
    std::printf("run %d: without usage %.0f ms, with usage %.0f ms\n", r + 1, without.back(), with.back());
    std::fflush(stdout);
  }
  fs::remove_all(scratch);
  std::printf("refresh of %zu files, every file read (medians of %d): without usage %.0f ms, with %.0f ms (%+.1f%%)\n",
              targets.size(), reps, median(without), median(with), 100.0 * (median(with) / median(without) - 1));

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
  std::printf("korvel usage, facts current, %zu sessions (median of %zu): %.0f ms (fastest %.0f ms)\n",
              targets.size(), report.size(), median(report), *std::min_element(report.begin(), report.end()));
  if (made && !keep) fs::remove_all(home);
  return 0;
}
