// Measures the full-text search beside its floor, in the same run:
//   floor:  read every session file of the store, whole, in the search's
//           block size through the same file API, on the same number of
//           threads, each thread taking the next file in turn;
//   search: ContentSearch over the same files for each query, with the time
//           to the first hit, the sessions and messages found, and the
//           memory the search added (resident set sampled while it runs,
//           above what the process held before it started; the largest of
//           the runs).
// Each query is searched three ways: with no index (the files read), making
// the index (none there before: the first search after korvel is set up),
// and through the index made (a later search). Floor and searches
// alternate, and each figure is the median of the runs.
// The store's files are read once before measuring, so both sides read from
// the page cache.
// Usage: bench_search [--sessions N] [--threads T] [--reps N] [--home DIR] [--keep]
//                     [--query TEXT]...
//   --home DIR  searches an existing home's store (DIR/.claude/projects)
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "history/search.h"
#include "platform/fs.h"
#include "store_gen.h"

namespace {

namespace fs = std::filesystem;
using namespace korvel;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A figure of this process's memory in MB ("VmRSS:", "VmHWM:"), from /proc.
double statusMB(const char* key = "VmRSS:") {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  }
  return 0;
}

// The CPU time this process has used, user and system, in ms.
double cpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Puts the files of `dir` out of the page cache (written out first, as
// only clean pages can be dropped).
void evictFromCache(const std::string& dir) {
  for (const auto& f : fs::directory_iterator(dir)) {
    const int fd = ::open(f.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

std::vector<history::SearchTarget> listTargets(const std::string& home) {
  std::vector<history::SearchTarget> out;
  const fs::path store = fs::path(home) / ".claude" / "projects";
  for (const auto& d : fs::directory_iterator(store)) {
    if (!d.is_directory()) continue;
    for (const auto& f : fs::directory_iterator(d.path())) {
      if (f.path().extension() == ".jsonl") out.push_back({f.path().stem().string(), f.path().string()});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.filePath < b.filePath; });
  return out;
}

// Reads every file whole on `threads` threads; the bytes read.
std::uint64_t readAll(const std::vector<history::SearchTarget>& targets, int threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> total{0};
  auto work = [&] {
    std::vector<char> buf(256 * 1024);  // large reads: the floor is the fastest way to read
    std::uint64_t bytes = 0;
    unsigned sink = 0;
    for (std::size_t i; (i = next.fetch_add(1)) < targets.size();) {
      platform::InputFile f;
      if (f.open(targets[i].filePath)) continue;
      for (long long n; (n = f.read(buf.data(), buf.size())) > 0;) {
        bytes += static_cast<std::uint64_t>(n);
        sink += static_cast<unsigned char>(buf[static_cast<std::size_t>(n) - 1]);
      }
    }
    total += bytes + (sink & 0);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  return total;
}

struct SearchRun {
  double ms = 0, firstHitMs = -1, extraMB = 0;
  std::size_t sessions = 0;
  std::int64_t messages = 0;
};

// How the search is run: reading the files alone, reading them and making
// their index (none there before), or through the index already made.
enum class Way { Raw, MakingIndex, FromIndex };
constexpr Way kWays[] = {Way::Raw, Way::MakingIndex, Way::FromIndex};
const char* nameOf(Way w) {
  switch (w) {
    case Way::Raw: return "no index";
    case Way::MakingIndex: return "making index";
    case Way::FromIndex: return "from index";
  }
  return "?";
}

SearchRun runSearch(const std::vector<history::SearchTarget>& targets, const std::string& q,
                    int threads, Way way, const std::string& indexDir) {
  if (way == Way::MakingIndex) fs::remove_all(indexDir);
  SearchRun r;
  const double base = statusMB();
  double peak = base;
  const auto t0 = Clock::now();
  history::ContentSearch s(targets, history::parseQuery(q), threads,
                           way == Way::Raw ? std::string() : indexDir);
  for (;;) {
    s.waitForNews(std::chrono::milliseconds(20));
    for (const auto& h : s.takeHits()) {
      if (r.firstHitMs < 0) r.firstHitMs = msSince(t0);
      ++r.sessions;
      r.messages += h.hits;
    }
    peak = std::max(peak, statusMB());
    if (s.progress().done) break;
  }
  r.ms = msSince(t0);
  for (const auto& h : s.takeHits()) {
    if (r.firstHitMs < 0) r.firstHitMs = r.ms;
    ++r.sessions;
    r.messages += h.hits;
  }
  r.extraMB = peak - base;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 10000;
  int threads = static_cast<int>(std::min(std::thread::hardware_concurrency(), 8u));
  int reps = 3;
  bool keep = false;
  std::string existing;
  std::vector<std::string> queries;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sessions" && i + 1 < argc) {
      sessions = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--home" && i + 1 < argc) {
      existing = argv[++i];
    } else if (a == "--query" && i + 1 < argc) {
      queries.push_back(argv[++i]);
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--sessions N] [--threads T] [--reps N] [--home DIR] [--keep] "
                   "[--query TEXT]...\n",
                   argv[0]);
      return 2;
    }
  }
  if (queries.empty()) {
    // A word the store never holds (the byte search alone), one that is in
    // almost every message (every message line decoded), and a quoted one.
    queries = {"zanzibar", "登录 error", "\"ok\""};
  }
  std::string home = existing;
  if (home.empty()) {
    char tmpl[] = "/tmp/korvel-bench-search-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    home = tmpl;
    bench::GenOptions o;
    o.sessions = sessions;
    const auto t0 = Clock::now();
    const bench::GenStats st = bench::StoreGenerator(o).generate(home);
    std::printf("store: %d sessions, %.2f GB, %llu lines, made in %.1f s (%s)\n", sessions,
                static_cast<double>(st.bytes) / 1e9, static_cast<unsigned long long>(st.lines),
                msSince(t0) / 1e3, home.c_str());
  }
  const auto targets = listTargets(home);
  const std::uint64_t bytes = readAll(targets, threads);  // into the page cache
  std::printf("%zu files, %.2f GB, %d threads, %d runs each (medians)\n", targets.size(),
              static_cast<double>(bytes) / 1e9, threads, reps);

  const std::string indexDir = history::searchIndexDir(home);
  std::vector<double> floorMs;
  constexpr std::size_t kWayCount = std::size(kWays);
  std::vector<std::vector<SearchRun>> runs(queries.size() * kWayCount);
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    readAll(targets, threads);
    floorMs.push_back(msSince(t0));
    for (std::size_t q = 0; q < queries.size(); ++q) {
      for (std::size_t w = 0; w < kWayCount; ++w) {
        runs[q * kWayCount + w].push_back(runSearch(targets, queries[q], threads, kWays[w], indexDir));
      }
    }
  }
  std::uint64_t indexBytes = 0;
  std::size_t indexFiles = 0;
  for (const auto& f : fs::directory_iterator(indexDir)) {
    indexBytes += f.file_size();
    ++indexFiles;
  }
  std::printf("index: %zu files, %.2f GB (%.1f%% of the store)\n", indexFiles,
              static_cast<double>(indexBytes) / 1e9,
              100.0 * static_cast<double>(indexBytes) / static_cast<double>(bytes));
  const double floor = median(floorMs);
  std::printf("%-28s %10s %8s %12s %10s %12s %10s\n", "", "ms", "x floor", "first hit ms", "sessions",
              "messages", "extra MB");
  std::printf("%-28s %10.0f %8.2f %12s %10s %12s %10s\n", "read (floor)", floor, 1.0, "-", "-", "-",
              "-");
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::size_t q = i / kWayCount;
    std::vector<double> ms, first, mb;
    for (const auto& r : runs[i]) {
      ms.push_back(r.ms);
      first.push_back(r.firstHitMs);
      mb.push_back(-r.extraMB);  // the largest, first
    }
    const SearchRun& last = runs[i].back();
    char first_[32] = "-";
    if (median(first) >= 0) std::snprintf(first_, sizeof first_, "%.0f", median(first));
    const std::string label = "\"" + queries[q] + "\" " + nameOf(kWays[i % kWayCount]);
    std::printf("%-28s %10.0f %8.2f %12s %10zu %12lld %10.1f\n", label.c_str(),
                median(ms), median(ms) / floor, first_, last.sessions,
                static_cast<long long>(last.messages), -*std::min_element(mb.begin(), mb.end()));
  }
  // What korvel does in the background after each scan, on one thread, when
  // no session changed since the index was made.
  // Once with the index in the page cache, once with the index files put
  // out of it (the session files stay in).
  for (const bool cold : {false, true}) {
    std::vector<double> refreshMs, refreshCpuMs;
    for (int r = 0; r < reps; ++r) {
      if (cold) evictFromCache(indexDir);
      const auto t0 = Clock::now();
      const double cpu0 = cpuMs();
      history::IndexRefresh s(targets, indexDir);
      while (!s.progress().done) s.waitForNews(std::chrono::milliseconds(20));
      refreshMs.push_back(msSince(t0));
      refreshCpuMs.push_back(cpuMs() - cpu0);
    }
    std::printf("%-28s %10.0f %8.2f   (%.0f ms of CPU)\n",
                cold ? "refresh, index not cached" : "refresh, index cached", median(refreshMs),
                median(refreshMs) / floor, median(refreshCpuMs));
  }
  std::printf("peak resident set of the whole run: %.0f MB\n", statusMB("VmHWM:"));
  if (existing.empty() && !keep) fs::remove_all(home);
  return 0;
}
