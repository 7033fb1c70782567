#include "history/scan.h"

#include <algorithm>
#include <mutex>

#include "history/cache.h"
#include "history/rfc3339.h"
#include "history/scanner.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace korvel::history {
namespace {

constexpr std::string_view kSuffix = ".jsonl";

bool isSessionFileName(const std::string& name) {
  return name.size() >= kSuffix.size() &&
         std::string_view(name).substr(name.size() - kSuffix.size()) == kSuffix;
}

std::string forwardSlashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::mutex gHookMu;
std::function<void()> gBeforeWrite;

// The cache file as a scan found it at its start.
struct CacheSnapshot {
  bool present = false;  // its identity could be had
  platform::FileIdentity identity;
  bool usable = false;  // read and decoded as a version-2 cache
};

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

ScanResult scanProjects(const std::string& home) {
  ScanResult result;
  const std::string store = platform::joinPath(platform::joinPath(home, ".claude"), "projects");
  std::vector<platform::DirEntry> folders;
  if (platform::listDir(store, folders)) return result;

  const std::string path = cachePath(home);
  CacheSnapshot snap;
  CacheMap cache;
  snap.present = !platform::fileIdentity(path, snap.identity);
  if (snap.present) {
    std::string bytes;
    snap.usable = !platform::readFile(path, bytes) && decodeCache(bytes, cache);
  }

  DirMap dirMap;
  // Sessions taken from the cache, so summaries stored meanwhile can reach them.
  std::unordered_map<std::string, SessionPtr> hits;
  std::vector<platform::DirEntry> files;
  for (const auto& folder : folders) {
    if (folder.kind != platform::EntryKind::Directory) continue;
    const std::string dir = platform::joinPath(store, folder.name);
    if (platform::listDir(dir, files)) continue;
    for (const auto& f : files) {
      if (f.kind == platform::EntryKind::Directory || !isSessionFileName(f.name)) continue;
      std::string id = f.name.substr(0, f.name.size() - kSuffix.size());
      std::string filePath = platform::joinPath(dir, f.name);
      platform::FileTime ft;
      if (platform::modTime(filePath, ft)) continue;
      const Instant mt = instantFromFileTime(ft);
      auto it = cache.find(id);
      if (it != cache.end() && it->second.ModTime.sameInstant(mt)) {
        auto s = std::make_shared<Session>(it->second.ToSession(id));
        addSessionToDir(dirMap, s);
        hits[id] = s;
        continue;
      }
      auto scanned = scanSessionFile(filePath, id);
      if (!scanned || scanned->Cwd.empty()) continue;
      auto s = std::make_shared<Session>(std::move(*scanned));
      s->AISummary.clear();
      s->Completed.clear();
      s->Pending.clear();
      cache[id] = cacheEntryFrom(*s, mt);
      addSessionToDir(dirMap, s);
      hits.erase(id);
      result.updatedIDs.insert(std::move(id));
    }
  }

  std::function<void()> hook;
  {
    std::lock_guard lock(gHookMu);
    hook = gBeforeWrite;
  }
  if (hook) hook();

  {
    std::lock_guard lock(cacheFileMutex());
    bool dirty = !snap.usable || !result.updatedIDs.empty();
    platform::FileIdentity now;
    bool presentNow = !platform::fileIdentity(path, now);
    if (presentNow && (!snap.present || !(now == snap.identity))) {
      // Someone (a summary store, another korvel) wrote the cache since this
      // scan read it: keep what they wrote for every entry this scan did not
      // read afresh, so no summary stored meanwhile is lost.
      std::string bytes;
      CacheMap latest;
      if (!platform::readFile(path, bytes) && decodeCache(bytes, latest)) {
        for (auto& [id, e] : latest) {
          if (result.updatedIDs.count(id) != 0) continue;
          auto hit = hits.find(id);
          if (hit != hits.end() && e.ModTime.sameInstant(cache[id].ModTime)) {
            hit->second->AISummary = e.AISummary;
            hit->second->Completed = e.Completed.value_or(std::vector<std::string>{});
            hit->second->Pending = e.Pending.value_or(std::vector<std::string>{});
          }
          cache[id] = std::move(e);
        }
      }
      dirty = true;
    }
    if (dirty) saveCache(home, cache);
  }

  result.projects = sortedProjects(dirMap);
  return result;
}

void setScanBeforeWriteHookForTesting(std::function<void()> hook) {
  std::lock_guard lock(gHookMu);
  gBeforeWrite = std::move(hook);
}

ScanResult scanAllProjects() {
  auto home = platform::homeDir();
  if (!home) return {};
  return scanProjects(*home);
}

}  // namespace korvel::history
