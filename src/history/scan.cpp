#include "history/scan.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "history/cache.h"
#include "history/favorites.h"
#include "history/kept.h"
#include "history/rfc3339.h"
#include "history/scanner.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace korvel::history {
namespace {

constexpr std::string_view kSuffix = ".jsonl";

bool isSessionFileName(std::string_view name) {
  return name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

// Session files: entries that are not folders (by their own kind) and end in ".jsonl".
bool isSessionEntry(std::string_view name, platform::EntryKind kind) {
  return kind != platform::EntryKind::Directory && isSessionFileName(name);
}

std::string forwardSlashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Files that were read and gave no session (files without a working
// directory or without a message), with the modification time they had then. By the same rule the
// session cache relies on, an unchanged time means the same content and the
// same result, so they are not read again while korvel runs.
std::mutex gNoSessionMu;
std::unordered_map<std::string, Instant> gNoSession;

bool knownNoSession(const std::string& path, const Instant& mt) {
  std::lock_guard lock(gNoSessionMu);
  auto it = gNoSession.find(path);
  return it != gNoSession.end() && it->second.sameInstant(mt);
}

void rememberNoSession(const std::string& path, const Instant& mt, bool none) {
  std::lock_guard lock(gNoSessionMu);
  if (none) {
    gNoSession[path] = mt;
  } else {
    gNoSession.erase(path);
  }
}

// The first message with words of sessions whose cached first message is
// only a wrapper, by file and its modification time: found once a run.
std::mutex gTitleMu;
std::unordered_map<std::string, std::pair<Instant, std::string>> gTitles;

std::string titleMsgOf(const std::string& path, const std::string& id, const Instant& mt) {
  {
    std::lock_guard lock(gTitleMu);
    auto it = gTitles.find(path);
    if (it != gTitles.end() && it->second.first.sameInstant(mt)) return it->second.second;
  }
  std::string title;
  if (auto again = scanSessionFile(path, id)) title = std::move(again->TitleMsg);
  std::lock_guard lock(gTitleMu);
  gTitles[path] = {mt, title};
  return title;
}

std::mutex gHookMu;
std::function<void()> gBeforeWrite;

// The cache file as a scan found it at its start.
struct CacheSnapshot {
  bool present = false;  // its identity could be had
  platform::FileIdentity identity;
  bool usable = false;  // read and decoded as a version-2 cache
};

// A cache hit's session takes the entry's texts without copying them; they
// are copied back only when the cache is written.
SessionPtr takeSession(CacheEntry& e, const std::string& id) {
  auto s = std::make_shared<Session>();
  static_cast<SessionRecord&>(*s) = std::move(static_cast<SessionRecord&>(e));
  s->ID = id;
  return s;
}

// The record back from the session; the lists' null-or-set state stays as
// the entry had it.
void restoreEntry(CacheEntry& e, const Session& s) { static_cast<SessionRecord&>(e) = s; }

struct Hit {
  SessionPtr session;
  CacheEntry* entry;  // element pointers of the map stay valid as it grows
};

struct ScanJob {
  std::string path;
  std::string id;
  std::optional<Session> result;
};

// A listed file by its folder and its place in the folder's listing, with
// its modification time.
struct FileRef {
  Instant mt;
  std::size_t d = 0, k = 0;
};

// Newest first; files of the same time in listing order.
bool newerFile(const FileRef& a, const FileRef& b) {
  if (a.mt.sec != b.mt.sec) return a.mt.sec > b.mt.sec;
  if (a.mt.nsec != b.mt.nsec) return a.mt.nsec > b.mt.nsec;
  return a.d != b.d ? a.d < b.d : a.k < b.k;
}

// A session read afresh, as the list holds it: none when the file gave none
// (a session has a working directory and a message). The summary's parts
// are the cache's alone.
bool givesSession(const std::optional<Session>& scanned) {
  return scanned && !scanned->Cwd.empty() && scanned->MsgCount > 0;
}
void dropSummary(Session& s) {
  s.AISummary.clear();
  s.Completed.clear();
  s.Pending.clear();
}

// Below this many files the threads cost more than they save.
constexpr std::size_t kFilesPerThread = 16;
constexpr unsigned kMaxThreads = 8;

// Reads the files of jobs [begin, end), on up to kMaxThreads threads taking
// the next file in turn. Each session file is read through its own
// descriptor into the reading thread's own buffer, so the threads share
// nothing but the counter.
void scanFiles(std::vector<ScanJob>& jobs, std::size_t begin, std::size_t end,
               ScanProgress* progress) {
  unsigned threads = std::min(static_cast<unsigned>(platform::usableCores()), kMaxThreads);
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, (end - begin) / kFilesPerThread));
  std::atomic<std::size_t> next{begin};
  std::exception_ptr failure;
  std::mutex failureMu;
  auto work = [&] {
    try {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < end;) {
        jobs[i].result = scanSessionFile(jobs[i].path, jobs[i].id);
        if (progress) progress->done.fetch_add(1, std::memory_order_relaxed);
      }
    } catch (...) {
      std::lock_guard lock(failureMu);
      if (!failure) failure = std::current_exception();
      next.store(end);
    }
  };
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
  }
  if (failure) std::rethrow_exception(failure);
}

// Whether `path` is `name` in `dir` as joinPath makes it, without making it.
bool isPathOf(std::string_view path, std::string_view dir, std::string_view name) {
  if (path.size() != dir.size() + 1 + name.size()) return false;
  if (!path.starts_with(dir) || !path.ends_with(name)) return false;
  const char sep = path[dir.size()];
  return sep == '/' || sep == '\\';
}

}  // namespace

void addSessionToDir(DirMap& dirMap, const SessionPtr& s) {
  std::string key = forwardSlashes(s->Cwd);
  auto it = dirMap.find(key);
  if (it == dirMap.end()) {
    auto p = std::make_shared<ProjectDir>();
    p->Dir = key;
    p->DirShort = platform::baseName(key);
    it = dirMap.emplace(std::move(key), std::move(p)).first;
  }
  it->second->Sessions.push_back(s);
}

std::vector<ProjectPtr> sortedProjects(const DirMap& dirMap) {
  std::vector<ProjectPtr> out;
  out.reserve(dirMap.size());
  for (const auto& [key, p] : dirMap) {
    std::sort(p->Sessions.begin(), p->Sessions.end(), [](const SessionPtr& a, const SessionPtr& b) {
      if (a->StartTime.isZero() != b->StartTime.isZero()) return b->StartTime.isZero();
      return a->StartTime.after(b->StartTime);
    });
    out.push_back(p);
  }
  std::sort(out.begin(), out.end(),
            [](const ProjectPtr& a, const ProjectPtr& b) { return a->Dir < b->Dir; });
  return out;
}

std::string sessionStorePath(const std::string& home) {
  const std::optional<std::string> config = platform::getEnv("CLAUDE_CONFIG_DIR");
  const std::string dir =
      config && !config->empty() ? *config : platform::joinPath(home, ".claude");
  return platform::joinPath(dir, "projects");
}

ScanResult scanProjects(const std::string& home, ScanProgress* progress, const ScanOptions& opts) {
  ScanResult result;
  const std::string store = sessionStorePath(home);
  result.store = store;
  std::vector<platform::DirEntry> folders;
  // Without a store, the kept sessions are still listed.
  const bool storeListed = !platform::listDir(store, folders);
  if (!storeListed && !platform::fileExists(keptDir(home))) return result;

  const std::string path = cachePath(home);
  CacheSnapshot snap;
  snap.present = !platform::fileIdentity(path, snap.identity);
  // The cache is read while the store is listed: everything below needs
  // both, and neither needs the other.
  std::future<CacheRead> reading;
  if (snap.present) reading = std::async(std::launch::async, [&home] { return readCache(home); });

  // The listing first: the files to read are then read side by side.
  struct Folder {
    std::string dir;
    std::vector<platform::DirEntryTime> files;
  };
  std::vector<Folder> listed;
  // Whether every folder could be listed: only then are the entries of
  // files not found known to be gone.
  bool listedAll = storeListed;
  for (const auto& folder : folders) {
    if (folder.kind != platform::EntryKind::Directory) continue;
    Folder f{platform::joinPath(store, folder.name), {}};
    if (platform::listDirTimes(f.dir, f.files, isSessionEntry)) {
      listedAll = false;
      continue;
    }
    listed.push_back(std::move(f));
  }

  CacheMap cache;
  if (snap.present) {
    // What could be read of a damaged cache is used; the write below sets
    // the damaged file aside.
    CacheRead read = reading.get();
    snap.usable = read.found == Found::Good;
    cache = std::move(read.sessions);
  }

  // Kept copies: made again when their files are newer, made for starred
  // sessions; those whose files are gone are listed from their plain copies.
  std::unordered_map<std::string, KeptCopy> kept = listKept(home);
  FavoriteSet starred;
  if (opts.keepStarred) starred = readFavorites(home).favs;
  std::unordered_set<std::string> inStore;
  for (const auto& f : listed) {
    if (kept.empty() && starred.empty()) break;  // nothing to copy or to list
    for (const auto& e : f.files) {
      if (!e.hasModTime) continue;
      const std::string id = e.name.substr(0, e.name.size() - kSuffix.size());
      inStore.insert(id);
      auto it = kept.find(id);
      const bool stale = it != kept.end() && copyIsStale(it->second, e.modTime);
      if (!stale && (it != kept.end() || starred.count(id) == 0)) continue;
      const std::string file = platform::joinPath(f.dir, e.name);
      if (Error err = keepSessionFile(home, platform::baseName(f.dir), id, file)) {
        result.notices.push_back("kept copy not written: " + err.message());
        continue;
      }
      KeptCopy& c = kept[id];
      c.id = id;
      c.folder = platform::baseName(f.dir);
      c.path = platform::joinPath(platform::joinPath(keptDir(home), c.folder),
                                  id + std::string(kKeptSuffix));
      c.modTime = e.modTime;
    }
  }
  std::unordered_map<std::string, std::size_t> openFolder;
  std::unordered_set<std::string> keptOnly;
  for (const auto& [id, c] : kept) {
    if (inStore.count(id)) continue;
    std::string open;
    if (Error err = openKept(home, c, open)) {
      result.notices.push_back("kept session " + id + " not read: " + err.message());
      continue;
    }
    const std::string dir = platform::dirName(open);
    auto [at, fresh] = openFolder.emplace(dir, listed.size());
    if (fresh) listed.push_back(Folder{dir, {}});
    platform::DirEntryTime e;
    e.name = platform::baseName(open);
    e.kind = platform::EntryKind::File;
    e.hasModTime = true;
    e.modTime = c.modTime;
    listed[at->second].files.push_back(std::move(e));
    keptOnly.insert(id);
  }
  // Files that miss the cache as it was read, each read ahead of the pass
  // below. That pass decides as before; should it meet a file it finds it
  // must read but was not read ahead (an ID met twice), it reads it itself.
  std::vector<ScanJob> jobs;
  // Per listed file, its job if it has one.
  std::vector<std::vector<std::optional<std::size_t>>> jobOf(listed.size());
  for (std::size_t d = 0; d < listed.size(); ++d) {
    jobOf[d].resize(listed[d].files.size());
    for (std::size_t k = 0; k < listed[d].files.size(); ++k) {
      const auto& f = listed[d].files[k];
      if (!f.hasModTime) continue;
      const std::string id = f.name.substr(0, f.name.size() - kSuffix.size());
      const Instant mt = instantFromFileTime(f.modTime);
      auto it = cache.find(id);
      if (it != cache.end() && it->second.ModTime.sameInstant(mt)) continue;
      std::string filePath = platform::joinPath(listed[d].dir, f.name);
      if (knownNoSession(filePath, mt)) continue;
      jobOf[d][k] = jobs.size();
      jobs.push_back({std::move(filePath), id, std::nullopt});
    }
  }
  // A cache hit's session as the list holds it: the path it is read from
  // now, and the title a wrapper of a first message hides.
  auto settleHit = [&](Session& s, const Folder& folder, const std::string& name) {
    // The file it was read from may have moved since (a kept session's
    // plain copy in place of its file, or back).
    if (!isPathOf(s.FilePath, folder.dir, name)) s.FilePath = platform::joinPath(folder.dir, name);
    // The cache keeps the first message only; a title that is only a
    // wrapper sends the scanner back to the (rare) file for the first
    // message with words.
    if (!s.FirstMsg.empty() && !hasUserWords(s.FirstMsg)) s.TitleMsg = titleMsgOf(s.FilePath, s.ID, s.ModTime);
  };

  // A staged scan: the newest files, whether the cache answers them or
  // not, make the first part. Their jobs are moved to the front and read
  // first; since the first part is the newest files, the jobs in it are
  // the newest jobs.
  const bool staged = progress && progress->firstPart && jobs.size() >= kStagedScanFiles;
  std::vector<FileRef> newest;
  std::size_t firstJobs = 0;
  if (staged) {
    for (std::size_t d = 0; d < listed.size(); ++d) {
      for (std::size_t k = 0; k < listed[d].files.size(); ++k) {
        const auto& f = listed[d].files[k];
        if (!f.hasModTime) continue;
        const Instant mt = instantFromFileTime(f.modTime);
        if (!jobOf[d][k]) {
          auto it = cache.find(f.name.substr(0, f.name.size() - kSuffix.size()));
          if (it == cache.end() || !it->second.ModTime.sameInstant(mt)) continue;  // no session
        }
        newest.push_back({mt, d, k});
      }
    }
    const std::size_t n = std::min(kFirstPartSessions, newest.size());
    std::partial_sort(newest.begin(), newest.begin() + static_cast<std::ptrdiff_t>(n), newest.end(),
                      newerFile);
    newest.resize(n);
    std::vector<std::optional<std::size_t>> moved(jobs.size());
    std::vector<ScanJob> ordered;
    ordered.reserve(jobs.size());
    for (const auto& f : newest) {
      if (const auto j = jobOf[f.d][f.k]) {
        moved[*j] = ordered.size();
        ordered.push_back(std::move(jobs[*j]));
      }
    }
    firstJobs = ordered.size();
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      if (moved[j]) continue;
      moved[j] = ordered.size();
      ordered.push_back(std::move(jobs[j]));
    }
    jobs = std::move(ordered);
    for (auto& folder : jobOf) {
      for (auto& j : folder) {
        if (j) j = *moved[*j];
      }
    }
  }

  if (progress) {
    std::int64_t files = 0;
    for (const auto& f : listed) files += static_cast<std::int64_t>(f.files.size());
    progress->done.store(files - static_cast<std::int64_t>(jobs.size()));
    progress->total.store(files);
  }
  if (staged) {
    scanFiles(jobs, 0, firstJobs, progress);
    // Copies: the model may change its sessions while this scan goes on
    // with its own.
    DirMap part;
    for (const auto& f : newest) {
      const std::string& name = listed[f.d].files[f.k].name;
      const std::string id = name.substr(0, name.size() - kSuffix.size());
      SessionPtr s;
      if (const auto j = jobOf[f.d][f.k]) {
        if (!givesSession(jobs[*j].result)) continue;
        s = std::make_shared<Session>(*jobs[*j].result);
        dropSummary(*s);
        s->ModTime = f.mt;
      } else {
        s = std::make_shared<Session>(cache.at(id).ToSession(id));
        s->ModTime = f.mt;
        settleHit(*s, listed[f.d], name);
      }
      s->Kept = kept.count(id) > 0;
      s->KeptOnly = keptOnly.count(id) > 0;
      addSessionToDir(part, s);
    }
    progress->firstPart(sortedProjects(part));
  }
  scanFiles(jobs, firstJobs, jobs.size(), progress);

  DirMap dirMap;
  // Sessions taken from the cache, so summaries stored meanwhile can reach them.
  std::vector<Hit> hits;
  for (std::size_t d = 0; d < listed.size(); ++d) {
    for (std::size_t k = 0; k < listed[d].files.size(); ++k) {
      const auto& f = listed[d].files[k];
      if (!f.hasModTime) continue;  // passed over
      std::string id = f.name.substr(0, f.name.size() - kSuffix.size());
      const Instant mt = instantFromFileTime(f.modTime);
      auto it = cache.find(id);
      if (it != cache.end() && it->second.ModTime.sameInstant(mt)) {
        auto s = takeSession(it->second, id);
        s->ModTime = mt;
        settleHit(*s, listed[d], f.name);
        addSessionToDir(dirMap, s);
        hits.push_back({std::move(s), &it->second});
        continue;
      }
      const std::optional<std::size_t> job = jobOf[d][k];
      const std::string filePath = job ? jobs[*job].path : platform::joinPath(listed[d].dir, f.name);
      if (!job && knownNoSession(filePath, mt)) continue;
      auto scanned = job ? std::move(jobs[*job].result) : scanSessionFile(filePath, id);
      const bool none = !givesSession(scanned);
      // A file that could not be opened (no permission, locked by another
      // program) is not known to hold no session: it is tried again at the
      // next scan, whatever its modification time.
      rememberNoSession(filePath, mt, none && scanned.has_value());
      if (none) continue;
      if (!scanned->FirstMsg.empty() && !hasUserWords(scanned->FirstMsg)) {
        std::lock_guard lock(gTitleMu);
        gTitles[filePath] = {mt, scanned->TitleMsg};
      }
      auto s = std::make_shared<Session>(std::move(*scanned));
      s->ModTime = mt;
      dropSummary(*s);
      CacheEntry& slot = cache[id];
      // An ID met twice in one scan (the same file name in two folders): the
      // entry now belongs to this file, not to the earlier hit.
      for (auto& h : hits) {
        if (h.entry == &slot) h.entry = nullptr;
      }
      slot = cacheEntryFrom(*s, mt);
      addSessionToDir(dirMap, s);
      result.updatedIDs.insert(std::move(id));
    }
  }

  std::function<void()> hook;
  {
    std::lock_guard lock(gHookMu);
    hook = gBeforeWrite;
  }
  if (hook) hook();

  std::unordered_set<std::string> listedIDs;
  for (const auto& f : listed) {
    for (const auto& e : f.files) listedIDs.insert(e.name.substr(0, e.name.size() - kSuffix.size()));
  }

  {
    std::lock_guard lock(cacheFileMutex());
    auto changedSinceRead = [&] {
      platform::FileIdentity now;
      const bool presentNow = !platform::fileIdentity(path, now);
      return presentNow && (!snap.present || !(now == snap.identity));
    };
    const bool dirty = !snap.usable || !result.updatedIDs.empty();
    const bool dropped = listedAll && dropEntriesOfGoneFiles(cache, listedIDs) > 0;
    if (dirty || dropped || changedSinceRead()) {
      OwnWrite written = updateCache(home, [&](CacheMap& latest) {
        for (auto& h : hits) {
          if (h.entry != nullptr) restoreEntry(*h.entry, *h.session);
        }
        if (changedSinceRead()) {
          // Someone (a summary store, another korvel) wrote the cache since
          // this scan read it: keep what they wrote for every entry this
          // scan did not read afresh, so no summary stored meanwhile is lost.
          for (auto& h : hits) {
            if (h.entry == nullptr) continue;
            auto it = latest.find(h.session->ID);
            if (it != latest.end() && it->second.ModTime.sameInstant(h.entry->ModTime)) {
              h.session->AISummary = it->second.AISummary;
              h.session->Completed = it->second.Completed;
              h.session->Pending = it->second.Pending;
            }
          }
          for (auto& [id, e] : latest) {
            if (result.updatedIDs.count(id) == 0) cache[id] = std::move(e);
          }
          if (listedAll) dropEntriesOfGoneFiles(cache, listedIDs);
        }
        latest = std::move(cache);
        return true;
      });
      if (written.error) platform::logf("[korvel] cache write fail: {}", written.error.message());
      if (!written.notice.empty()) result.notices.push_back(std::move(written.notice));
    }
  }

  for (const auto& [key, p] : dirMap) {
    for (const auto& sp : p->Sessions) {
      sp->Kept = kept.count(sp->ID) > 0;
      sp->KeptOnly = keptOnly.count(sp->ID) > 0;
    }
  }
  result.projects = sortedProjects(dirMap);
  return result;
}

void forgetFilesWithoutSession() {
  std::lock_guard lock(gNoSessionMu);
  gNoSession.clear();
}

void setScanBeforeWriteHookForTesting(std::function<void()> hook) {
  std::lock_guard lock(gHookMu);
  gBeforeWrite = std::move(hook);
}

ScanResult scanAllProjects(ScanProgress* progress, const ScanOptions& opts) {
  auto home = platform::homeDir();
  if (!home) return {};
  return scanProjects(*home, progress, opts);
}

}  // namespace korvel::history
