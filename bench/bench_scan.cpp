// Measures the project scan: a cold scan (no session cache), a warm rescan
// (every file answered by the cache) and a rescan with 1% of the files
// changed, each beside its floor:
//   warm floor: list the store, stat every session file, read the cache file;
//   cold floor: the same listing and stats, plus reading exactly the bytes of
//               each file that the scanner must look at (its lines up to where
//               it stops), measured beforehand per file; read one file after
//               another and, as the scan reads, on several threads side by
//               side: the faster of the two is the floor.
//   disk (opt-in): a cold scan and its one-thread floor with the store's
//               files out of the page cache, as after a reboot.
// The cpu columns compare the process's CPU time with the one-thread floor's.
// Usage: bench_scan [--sizes 1000,10000] [--reps N] [--home DIR] [--phases cold,warm,1%,disk]
//                   [--keep]
//   --home DIR  measures an existing home's store (read only: the cache goes
//               to a temporary home whose .claude links to DIR/.claude).
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "history/cache.h"
#include "history/scan.h"
#include "history/scanner.h"
#include "store_gen.h"

namespace {

namespace fs = std::filesystem;
using namespace korvel;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// CPU time (user + system) of this process, in ms: steadier than the wall
// clock on a loaded machine.
double cpuMs() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

long peakRssMB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

struct SessionFile {
  std::string path;
  std::uint64_t needed = 0;  // bytes the scanner looks at
};

// Every session file of the store, found the way the scan finds them.
std::vector<SessionFile> listSessionFiles(const std::string& home) {
  std::vector<SessionFile> out;
  std::string store = home + "/.claude/projects";
  DIR* d = ::opendir(store.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
    std::string dir = store + "/" + e->d_name;
    DIR* pd = ::opendir(dir.c_str());
    if (pd == nullptr) continue;
    while (dirent* f = ::readdir(pd)) {
      std::string name = f->d_name;
      if (f->d_type == DT_DIR || name.size() < 6 || name.compare(name.size() - 6, 6, ".jsonl") != 0)
        continue;
      out.push_back({dir + "/" + name, 0});
    }
    ::closedir(pd);
  }
  ::closedir(d);
  return out;
}

// List and stat, as every scan must.
std::size_t listAndStat(const std::string& home) {
  std::size_t n = 0;
  std::string store = home + "/.claude/projects";
  DIR* d = ::opendir(store.c_str());
  if (d == nullptr) return 0;
  struct stat st {};
  while (dirent* e = ::readdir(d)) {
    if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
    std::string dir = store + "/" + e->d_name;
    DIR* pd = ::opendir(dir.c_str());
    if (pd == nullptr) continue;
    while (dirent* f = ::readdir(pd)) {
      std::size_t len = std::strlen(f->d_name);
      if (f->d_type == DT_DIR || len < 6 || std::strcmp(f->d_name + len - 6, ".jsonl") != 0)
        continue;
      std::string p = dir + "/" + f->d_name;
      if (::stat(p.c_str(), &st) == 0) ++n;
    }
    ::closedir(pd);
  }
  ::closedir(d);
  return n;
}

// The floor's reads go into a page-aligned buffer, in large pieces: the
// kernel copies from the page cache fastest into such a destination, and a
// floor must be the fastest way to read those bytes.
struct ReadBuffer {
  history::LineReader::Buffer mem = history::LineReader::makeBuffer();
  std::size_t size() const { return 256 * 1024; }
  char* data() { return mem.get(); }
};

std::uint64_t readBytes(const std::string& path, std::uint64_t want, ReadBuffer& buf) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::uint64_t got = 0;
  while (got < want) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), want - got));
    ssize_t n = ::read(fd, buf.data(), chunk);
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return got;
}

// The cold floor read on as many threads as the scan uses, each taking the
// next file in turn: the scan reads its files side by side, so its floor is
// the faster of reading them one after another and reading them so.
std::uint64_t readBytesParallel(const std::vector<SessionFile>& files, unsigned threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> total{0};
  auto work = [&] {
    ReadBuffer buf;
    std::uint64_t got = 0;
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();)
      got += readBytes(files[i].path, files[i].needed, buf);
    total += got;
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return total;
}

unsigned scanThreads() { return std::max(1u, std::min(std::thread::hardware_concurrency(), 8u)); }

// Drops the files' pages from the page cache (written out first: dirty
// pages stay).
void evict(const std::vector<SessionFile>& files) {
  for (const auto& f : files) {
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

double best(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.front();
}

struct Measure {
  double ms = 0;
  double floorMs = 0;
  double cpu = 0, floorCpu = 0;
  std::uint64_t opened = 0, bytes = 0, cacheBytes = 0, floorBytes = 0;
  long rssMB = 0;
};

void print(const char* what, std::size_t n, const Measure& m) {
  std::printf(
      "%-5s N=%-6zu wall %8.1f ms / floor %8.1f ms = %4.2fx  cpu %8.1f ms / floor %8.1f ms = %4.2fx"
      "  opened %6llu  read %7.1f MB (+cache %4.1f MB)  floor read %7.1f MB  peak RSS %3ld MB\n",
      what, n, m.ms, m.floorMs, m.floorMs > 0 ? m.ms / m.floorMs : 0.0, m.cpu, m.floorCpu,
      m.floorCpu > 0 ? m.cpu / m.floorCpu : 0.0, static_cast<unsigned long long>(m.opened),
      m.bytes / 1e6, m.cacheBytes / 1e6, m.floorBytes / 1e6, m.rssMB);
  std::fflush(stdout);
}

std::uint64_t fileSize(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void touch(const std::string& p, long long sec) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(sec);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

std::string gPhases = "cold,warm,1%";
bool phase(const char* name) {
  return ("," + gPhases + ",").find(std::string(",") + name + ",") != std::string::npos;
}

void run(const std::string& home, int reps) {
  auto files = listSessionFiles(home);
  const std::size_t n = files.size();
  const std::string cache = history::cachePath(home);
  std::uint64_t storeBytes = 0;
  // What the scanner must read of each file.
  for (auto& f : files) {
    if (!phase("cold") && !phase("1%") && !phase("disk")) break;  // only their floors need it
    history::resetScanIOStats();
    history::scanSessionFile(f.path, "x");
    f.needed = history::scanIOStats().bytesConsumed;
    storeBytes += fileSize(f.path);
  }
  std::printf("store: %zu session files, %.1f MB on disk; the scanner must read %.1f MB\n", n,
              storeBytes / 1e6, [&] {
                std::uint64_t s = 0;
                for (auto& f : files) s += f.needed;
                return s / 1e6;
              }());
  ReadBuffer buf;

  double lastCpu = 0;
  auto scanOnce = [&](Measure& m) {
    history::resetScanIOStats();
    double c0 = cpuMs();
    auto t0 = Clock::now();
    auto r = history::scanProjects(home);
    double ms = msSince(t0);
    lastCpu = cpuMs() - c0;
    auto io = history::scanIOStats();
    m.opened = io.filesOpened;
    m.bytes = io.bytesRead;
    m.cacheBytes = fileSize(cache);
    return ms;
  };

  // Cold.
  if (phase("cold")) {
    Measure m;
    std::vector<double> t, f, tc, fc, fp;
    const unsigned threads = scanThreads();
    for (int i = 0; i < reps; ++i) {
      std::remove(cache.c_str());
      double c0 = cpuMs();
      auto t0 = Clock::now();
      listAndStat(home);
      std::uint64_t fb = 0;
      for (const auto& sf : files) fb += readBytes(sf.path, sf.needed, buf);
      f.push_back(msSince(t0));
      fc.push_back(cpuMs() - c0);
      m.floorBytes = fb;
      if (threads > 1) {
        t0 = Clock::now();
        listAndStat(home);
        readBytesParallel(files, threads);
        fp.push_back(msSince(t0));
      }
      std::remove(cache.c_str());
      history::forgetFilesWithoutSession();  // as at korvel's start
      t.push_back(scanOnce(m));
      tc.push_back(lastCpu);
    }
    m.ms = best(t);
    m.floorMs = best(f);
    if (!fp.empty()) {
      std::printf("cold floor: one thread %.1f ms, %u threads %.1f ms (the lower is the floor)\n",
                  m.floorMs, threads, best(fp));
      m.floorMs = std::min(m.floorMs, best(fp));
    }
    m.cpu = best(tc);
    m.floorCpu = best(fc);
    m.rssMB = peakRssMB();
    m.cacheBytes = 0;
    print("cold", n, m);
  }
  // Warm: every file a hit.
  if (!phase("cold")) history::scanProjects(home);
  if (phase("warm")) {
    Measure m;
    std::vector<double> t, f, tc, fc;
    for (int i = 0; i < reps; ++i) {
      double c0 = cpuMs();
      auto t0 = Clock::now();
      listAndStat(home);
      m.floorBytes = readBytes(cache, fileSize(cache), buf);
      f.push_back(msSince(t0));
      fc.push_back(cpuMs() - c0);
      t.push_back(scanOnce(m));
      tc.push_back(lastCpu);
    }
    m.ms = best(t);
    m.floorMs = best(f);
    m.cpu = best(tc);
    m.floorCpu = best(fc);
    m.rssMB = peakRssMB();
    print("warm", n, m);
  }
  // Cold as after a reboot: the store's files are also out of the page cache,
  // so floor and scan read them from the disk. Opt-in (--phases disk): it
  // writes the store out and reads it from the disk twice per repetition.
  if (phase("disk")) {
    Measure m;
    std::vector<double> t, f, tc, fc;
    for (int i = 0; i < reps; ++i) {
      evict(files);
      double c0 = cpuMs();
      auto t0 = Clock::now();
      listAndStat(home);
      std::uint64_t fb = 0;
      for (const auto& sf : files) fb += readBytes(sf.path, sf.needed, buf);
      f.push_back(msSince(t0));
      fc.push_back(cpuMs() - c0);
      m.floorBytes = fb;
      std::remove(cache.c_str());
      history::forgetFilesWithoutSession();
      evict(files);
      t.push_back(scanOnce(m));
      tc.push_back(lastCpu);
    }
    m.ms = best(t);
    m.floorMs = best(f);
    m.cpu = best(tc);
    m.floorCpu = best(fc);
    m.rssMB = peakRssMB();
    m.cacheBytes = 0;
    print("disk", n, m);
  }
  // 1% of the files changed.
  if (phase("1%")) {
    Measure m;
    std::vector<double> t, f, tc, fc;
    std::size_t step = 100;
    for (int i = 0; i < reps; ++i) {
      long long now = static_cast<long long>(::time(nullptr)) + 1000 + i;
      std::vector<const SessionFile*> changed;
      for (std::size_t k = static_cast<std::size_t>(i); k < files.size(); k += step) {
        touch(files[k].path, now);
        changed.push_back(&files[k]);
      }
      double c0 = cpuMs();
      auto t0 = Clock::now();
      listAndStat(home);
      std::uint64_t fb = readBytes(cache, fileSize(cache), buf);
      for (const auto* sf : changed) fb += readBytes(sf->path, sf->needed, buf);
      f.push_back(msSince(t0));
      fc.push_back(cpuMs() - c0);
      m.floorBytes = fb;
      t.push_back(scanOnce(m));
      tc.push_back(lastCpu);
    }
    m.ms = best(t);
    m.floorMs = best(f);
    m.cpu = best(tc);
    m.floorCpu = best(fc);
    m.rssMB = peakRssMB();
    print("1%", n, m);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {1000, 10000};
  int reps = 3;
  std::string existing;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::string s = argv[++i];
      for (std::size_t p = 0; p < s.size();) {
        std::size_t q = s.find(',', p);
        if (q == std::string::npos) q = s.size();
        sizes.push_back(std::atoi(s.substr(p, q - p).c_str()));
        p = q + 1;
      }
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--home" && i + 1 < argc) {
      existing = argv[++i];
    } else if (a == "--phases" && i + 1 < argc) {
      gPhases = argv[++i];
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--sizes 1000,10000] [--reps N] [--home DIR] [--phases "
                   "cold,warm,1%%,disk] [--keep]\n",
                   argv[0]);
      return 2;
    }
  }
  char tmpl[] = "/tmp/korvel-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string base = tmpl;
  if (!existing.empty()) {
    std::string home = base + "/home";
    fs::create_directories(home);
    fs::create_directory_symlink(fs::absolute(existing) / ".claude", home + "/.claude");
    std::printf("== existing store of %s\n", existing.c_str());
    run(home, reps);
  } else {
    for (int n : sizes) {
      std::string home = base + "/home-" + std::to_string(n);
      korvel::bench::GenOptions o;
      o.sessions = n;
      auto t0 = Clock::now();
      auto st = korvel::bench::StoreGenerator(o).generate(home);
      std::printf("== generated %d sessions, %llu lines, %.1f MB in %.1f s\n", n,
                  static_cast<unsigned long long>(st.lines), st.bytes / 1e6, msSince(t0) / 1000);
      run(home, reps);
      if (!keep) fs::remove_all(home);
    }
  }
  if (!keep) fs::remove_all(base);
  return 0;
}
