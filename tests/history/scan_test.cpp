#include "history/scan.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include <filesystem>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <functional>
#include <set>
#include <thread>

#include "history/cache.h"
#include "history/rfc3339.h"
#include "history/scanner.h"
#include "history/summary.h"
#include "history/summary_writer.h"
#include "platform/paths.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace korvel::history {
namespace {

using korvel::testing::TempHome;
using korvel::testing::writeFile;

std::string rec(const std::string& cwd, const std::string& msg, const std::string& ts) {
  return R"({"type":"user","cwd":")" + cwd + R"(","message":{"content":")" + msg +
         R"("},"timestamp":")" + ts + "\"}\n";
}

// Windows keeps file times in 100 ns steps, so the tests use such times.
void setMTime(const std::string& path, std::int64_t sec, long nsec = 0) {
#ifdef _WIN32
  std::wstring wide(path.size(), L'\0');
  wide.resize(static_cast<std::size_t>(
      ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(),
                            static_cast<int>(wide.size()))));
  HANDLE h = ::CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  // FILETIME counts 100 ns steps from 1601-01-01.
  const auto ticks = static_cast<std::uint64_t>(sec + 11644473600LL) * 10000000ULL +
                     static_cast<std::uint64_t>(nsec / 100);
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const BOOL ok = ::SetFileTime(h, nullptr, &ft, &ft);
  ::CloseHandle(h);
  ASSERT_TRUE(ok) << path;
#else
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(sec);
  ts[0].tv_nsec = ts[1].tv_nsec = nsec;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
#endif
}

// A home with a session store; files get distinct, fixed modification times.
struct Store {
  TempHome home;
  std::int64_t nextTime = 1700000000;
  std::string file(const std::string& folder, const std::string& name) const {
    return home.at(".claude/projects/" + folder + "/" + name);
  }
  std::string add(const std::string& folder, const std::string& id, const std::string& text) {
    std::string p = file(folder, id + ".jsonl");
    writeFile(p, text);
    setMTime(p, nextTime++, 123456700);
    return p;
  }
  std::string cache() const { return korvel::testing::readFile(cachePath(home.path())); }
};

std::map<std::string, SessionPtr> byID(const ScanResult& r) {
  std::map<std::string, SessionPtr> m;
  for (const auto& p : r.projects)
    for (const auto& s : p->Sessions) m[s->ID] = s;
  return m;
}

std::uint64_t opened() { return scanIOStats().filesOpened; }

TEST(ScanAllProjects, FirstRunReadsEverythingGroupsAndSorts) {
  Store st;
  st.add("f1", "old", rec("/work/b", "older", "2025-01-01T00:00:00Z"));
  st.add("f1", "new", rec("/work/b", "newer", "2025-02-01T00:00:00Z"));
  st.add("f2", "undated", rec("/work/b", "no time", "garbage"));
  st.add("f2", "win", rec("C:\\\\work\\\\b", "windows", "2025-01-15T00:00:00Z"));
  st.add("f2", "win2", rec("C:/work/b", "windows too", "2025-01-16T00:00:00Z"));
  st.add("f3", "upper", rec("/Zeta", "upper", "2025-01-01T00:00:00Z"));
  st.add("f3", "root", rec("/", "root", "2025-01-01T00:00:00Z"));
  st.add("f3", "nocwd",
         R"({"type":"user","message":{"content":"x"}})"
         "\n");
  writeFile(st.file("f3", "notes.txt"), rec("/x", "not a session", "2025-01-01T00:00:00Z"));
#ifndef _WIN32  // Windows file names ignore case: this would be upper.jsonl itself
  writeFile(st.file("f3", "upper.JSONL"), rec("/x", "case matters", "2025-01-01T00:00:00Z"));
#endif

  auto r = scanAllProjects();
  ASSERT_EQ(r.projects.size(), 4u);
  EXPECT_EQ(r.projects[0]->Dir, "/");
  EXPECT_EQ(r.projects[0]->DirShort, "/");
  EXPECT_EQ(r.projects[1]->Dir, "/Zeta");  // bytes: upper case first
  EXPECT_EQ(r.projects[2]->Dir, "/work/b");
  EXPECT_EQ(r.projects[2]->DirShort, "b");
  EXPECT_EQ(r.projects[3]->Dir, "C:/work/b");
  ASSERT_EQ(r.projects[2]->Sessions.size(), 3u);
  EXPECT_EQ(r.projects[2]->Sessions[0]->ID, "new");
  EXPECT_EQ(r.projects[2]->Sessions[1]->ID, "old");
  EXPECT_EQ(r.projects[2]->Sessions[2]->ID, "undated");  // no timestamp: last
  ASSERT_EQ(r.projects[3]->Sessions.size(), 2u);
  EXPECT_EQ(r.projects[3]->Sessions[0]->ID, "win2");
  EXPECT_EQ(r.updatedIDs, (std::unordered_set<std::string>{"old", "new", "undated", "win", "win2",
                                                           "upper", "root"}));
  EXPECT_EQ(r.projects[2]->Sessions[0]->FilePath, st.file("f1", "new.jsonl"));

  CacheMap cache = loadCache(st.home.path());
  EXPECT_EQ(cache.size(), 7u);  // the file without cwd is not cached
  EXPECT_EQ(cache.count("nocwd"), 0u);
  EXPECT_EQ(cache["new"].FirstMsg, "newer");
  EXPECT_EQ(cache["win"].Cwd, "C:/work/b");
  EXPECT_FALSE(cache["new"].CompletedSet);
  // The modification time is stored with its nanoseconds.
  EXPECT_EQ(cache["old"].ModTime.nsec, 123456700);
}

#ifndef _WIN32  // the zone is set through TZ, which the Windows clock does not read
TEST(ScanAllProjects, ModTimeIsWrittenInTheLocalOffset) {
  const char* oldTz = std::getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  {
    Store st;
    std::string p = st.add("f", "s", rec("/p", "m", "2025-01-01T00:00:00Z"));
    setMTime(p, 1735776245, 500000000);  // 2025-01-02T00:04:05.5Z
    scanAllProjects();
    EXPECT_NE(st.cache().find(R"("s":{"modTime":"2025-01-02T08:04:05.5+08:00",)"),
              std::string::npos)
        << st.cache();
  }
  if (oldTz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}
#endif

TEST(ScanAllProjects, RescanUsesTheCacheAndRereadsChangedFiles) {
  Store st;
  std::string a = st.add("f", "a", rec("/p", "alpha", "2025-01-01T00:00:00Z"));
  st.add("f", "b", rec("/p", "beta", "2025-01-02T00:00:00Z"));
  std::string gone = st.add("g", "c", rec("/q", "gamma", "2025-01-03T00:00:00Z"));
  scanAllProjects();
  saveSummaryToCache("a", "sum a", {"done"}, {"todo"});
  saveSummaryToCache("b", "sum b", {}, {});
  const std::string before = st.cache();

  // Nothing changed: no file opened, nothing updated, the same cache.
  auto n0 = opened();
  auto r = scanAllProjects();
  EXPECT_EQ(opened(), n0);
  EXPECT_TRUE(r.updatedIDs.empty());
  EXPECT_EQ(st.cache(), before);
  auto m = byID(r);
  EXPECT_EQ(m["a"]->AISummary, "sum a");
  EXPECT_EQ(m["a"]->Completed, std::vector<std::string>{"done"});
  EXPECT_EQ(m["a"]->Pending, std::vector<std::string>{"todo"});

  // A changed file is read again and loses its summary, in the session and the cache.
  writeFile(a, rec("/p", "alpha v2", "2025-01-01T00:00:00Z"));
  setMTime(a, 1800000000);
  std::remove(gone.c_str());
  n0 = opened();
  r = scanAllProjects();
  EXPECT_EQ(opened(), n0 + 1);
  EXPECT_EQ(r.updatedIDs, std::unordered_set<std::string>{"a"});
  m = byID(r);
  EXPECT_EQ(m.count("c"), 0u);  // deleted: not listed
  EXPECT_EQ(m["a"]->FirstMsg, "alpha v2");
  EXPECT_TRUE(m["a"]->AISummary.empty());
  EXPECT_TRUE(m["a"]->Completed.empty());
  EXPECT_EQ(m["b"]->AISummary, "sum b");
  CacheMap cache = loadCache(st.home.path());
  EXPECT_EQ(cache.count("c"), 0u);  // its file is gone, and so is its entry
  EXPECT_TRUE(cache["a"].AISummary.empty());
  EXPECT_FALSE(cache["a"].CompletedSet);
  EXPECT_EQ(cache["b"].AISummary, "sum b");
}

TEST(ScanAllProjects, FilesWithoutSessionAreReadAgainOnlyWhenChanged) {
  Store st;
  st.add("f", "a", rec("/p", "alpha", "2025-01-01T00:00:00Z"));
  // A working directory but no message: no session.
  std::string q = st.add("f", "q", R"({"type":"system","cwd":"/p","timestamp":"2025-01-01T00:00:00Z"})" "\n");
  auto r = scanAllProjects();
  EXPECT_EQ(byID(r).count("q"), 0u);
  auto n0 = opened();
  scanAllProjects();
  EXPECT_EQ(opened(), n0);
  // Once it changes, it is read again; now it gives a session.
  writeFile(q, rec("/p", "now a session", "2025-01-01T00:00:00Z"));
  setMTime(q, 1800000000);
  r = scanAllProjects();
  EXPECT_EQ(opened(), n0 + 1);
  ASSERT_EQ(byID(r).count("q"), 1u);
  EXPECT_EQ(byID(r)["q"]->FirstMsg, "now a session");
  EXPECT_EQ(loadCache(st.home.path()).count("q"), 1u);
}

std::string dump(const ScanResult& r) {
  std::string out;
  for (const auto& p : r.projects) {
    out += p->Dir + ":";
    for (const auto& s : p->Sessions) out += " " + s->ID + "@" + s->FilePath;
    out += "\n";
  }
  return out;
}

TEST(ScanAllProjects, ManyFilesReadSideBySideGiveWhatEachFileGives) {
  Store st;
  std::map<std::string, std::string> sessionFiles;  // ID -> file, of files giving a session
  for (int i = 0; i < 150; ++i) {
    const std::string id = "s" + std::to_string(i);
    const std::string day = std::to_string(10 + i % 9);  // shared days: ties in the sort
    std::string text =
        rec("/p" + std::to_string(i % 7), "msg " + id, "2025-01-" + day + "T00:00:00Z") +
        rec("/other", "later", "2025-02-" + day + "T00:00:00Z");
    if (i % 17 == 0) text = "{\"type\":\"queue-operation\"}\n" + text;  // still a session
    if (i % 11 == 0) text = "{\"type\":\"system\",\"cwd\":\"/p\"}\n";     // no message
    if (i % 13 == 0) text = "{\"type\":\"user\",\"message\":{\"content\":\"no cwd\"}}\n";
    const std::string path = st.add("f" + std::to_string(i % 5), id, text);
    if (i % 11 != 0 && i % 13 != 0) sessionFiles[id] = path;
  }
  st.add("f0", "dup", rec("/one", "first copy", "2025-01-01T00:00:00Z"));
  st.add("f4", "dup", rec("/two", "second copy", "2025-01-02T00:00:00Z"));

  auto r = scanAllProjects();
  std::unordered_set<std::string> want{"dup"};
  for (const auto& [id, path] : sessionFiles) want.insert(id);
  EXPECT_EQ(r.updatedIDs, want);
  std::size_t listed = 0, dups = 0;
  for (const auto& p : r.projects) {
    for (const auto& s : p->Sessions) {
      ++listed;
      if (s->ID == "dup") {
        ++dups;
        continue;
      }
      ASSERT_EQ(sessionFiles.count(s->ID), 1u) << s->ID;
      auto alone = scanSessionFile(sessionFiles[s->ID], s->ID);
      ASSERT_TRUE(alone.has_value());
      EXPECT_EQ(s->FilePath, sessionFiles[s->ID]);
      EXPECT_EQ(s->Cwd, alone->Cwd);
      EXPECT_EQ(s->FirstMsg, alone->FirstMsg);
      EXPECT_EQ(s->MsgCount, alone->MsgCount);
      EXPECT_TRUE(s->StartTime.sameInstant(alone->StartTime) &&
                  s->EndTime.sameInstant(alone->EndTime));
    }
  }
  EXPECT_EQ(listed, sessionFiles.size() + 2);
  EXPECT_EQ(dups, 2u);
  const auto e = loadCache(st.home.path())["dup"];
  EXPECT_TRUE((e.Cwd == "/one" && e.FirstMsg == "first copy") ||
              (e.Cwd == "/two" && e.FirstMsg == "second copy"));

  // The rescan takes everything from the cache, one file after another, and
  // lists the same sessions in the same order.
  auto n0 = opened();
  auto again = scanAllProjects();
  EXPECT_EQ(opened(), n0 + 2);  // only the two files named "dup": one cache entry for both
  EXPECT_EQ(dump(again), dump(r));
}

// The progress counter: every session file listed is in the total, and by
// the time the scan writes the cache each one is counted done, whether the
// cache answered for it or it was read (side by side, or alone).
TEST(ScanAllProjects, ProgressCountsEveryListedFile) {
  Store st;
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    const std::string id = "s" + std::to_string(i);
    files.push_back(st.add("f" + std::to_string(i % 3), id,
                           rec("/p", "msg " + id, "2025-01-10T00:00:00Z")));
  }
  st.add("f0", "empty", "");  // listed, gives no session
  writeFile(st.home.at(".claude/projects/f0/notes.txt"), "not a session file");

  struct Case {
    const char* name;
    int changed;  // files rewritten before the scan
  };
  const Case cases[] = {{"cold", 0}, {"warm", 0}, {"three changed", 3}, {"one changed", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.changed; ++i) {
      writeFile(files[static_cast<std::size_t>(i)], rec("/p", "new", "2025-01-11T00:00:00Z"));
      setMTime(files[static_cast<std::size_t>(i)], st.nextTime++);
    }
    ScanProgress progress;
    std::int64_t doneBeforeWrite = -1, totalBeforeWrite = -1;
    setScanBeforeWriteHookForTesting([&] {
      doneBeforeWrite = progress.done.load();
      totalBeforeWrite = progress.total.load();
    });
    scanProjects(st.home.path(), &progress);
    setScanBeforeWriteHookForTesting({});
    EXPECT_EQ(totalBeforeWrite, 41);
    EXPECT_EQ(doneBeforeWrite, 41);
    EXPECT_EQ(progress.done.load(), 41);
  }
}

// A staged scan: when many files must be read, the newest files by
// modification time (whether the cache answers them or not) are handed out
// first, as the whole scan lists them, and the whole list follows. Files
// giving no session leave a gap in the first part, never a wrong session.
TEST(ScanAllProjects, AStagedScanHandsOutTheNewestFilesFirst) {
  struct Case {
    const char* name;
    int cachedNewest;  // the newest files, scanned (and cached) before the others are added
  };
  const Case cases[] = {{"no cache", 0}, {"the cache holds the newest", 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store st;
    const int files = static_cast<int>(kStagedScanFiles) + 60;
    // File i gets time base + rank[i]: listing order (folder, name) is not
    // the order of the times.
    const std::int64_t base = 1700000000;
    auto rankOf = [&](int i) { return (i * 37) % files; };
    auto add = [&](int i) {
      const std::string id = "s" + std::to_string(i);
      char ts[32];  // a start time of its own: no ties in the sort
      std::snprintf(ts, sizeof ts, "2025-01-10T%02d:%02d:00Z", i / 60, i % 60);
      std::string text = rec("/p" + std::to_string(i % 7), "msg " + id, ts);
      if (i % 9 == 0) text = "{\"type\":\"user\",\"message\":{\"content\":\"no cwd\"}}\n";
      st.nextTime = base + rankOf(i);
      st.add("f" + std::to_string(i % 5), id, text);
    };
    std::vector<int> order(static_cast<std::size_t>(files));
    for (int i = 0; i < files; ++i) order[static_cast<std::size_t>(i)] = i;
    // The newest `cachedNewest` files first, scanned; then the rest.
    std::stable_partition(order.begin(), order.end(),
                          [&](int i) { return rankOf(i) >= files - c.cachedNewest; });
    for (int k = 0; k < c.cachedNewest; ++k) add(order[static_cast<std::size_t>(k)]);
    if (c.cachedNewest > 0) scanProjects(st.home.path());
    for (int k = c.cachedNewest; k < files; ++k) add(order[static_cast<std::size_t>(k)]);

    // The sessions of the kFirstPartSessions newest files, not counting
    // those already known to give none (read by the first scan).
    std::set<std::string> newest;
    std::size_t counted = 0;
    for (int rank = files - 1; rank >= 0 && counted < kFirstPartSessions; --rank) {
      for (int i = 0; i < files; ++i) {
        if (rankOf(i) != rank) continue;
        const bool cached = rank >= files - c.cachedNewest;
        if (cached && i % 9 == 0) continue;
        ++counted;
        if (i % 9 != 0) newest.insert("s" + std::to_string(i));
      }
    }

    ScanProgress progress;
    std::vector<ProjectPtr> first;
    int parts = 0;
    bool allReadBefore = false;
    progress.firstPart = [&](std::vector<ProjectPtr> part) {
      ++parts;
      first = std::move(part);
      allReadBefore = progress.done.load() == progress.total.load();
    };
    const auto whole = scanProjects(st.home.path(), &progress);
    ASSERT_EQ(parts, 1);
    EXPECT_FALSE(allReadBefore) << "the first part comes before the rest is read";
    std::set<std::string> got;
    const auto all = byID(whole);
    std::map<std::string, ProjectPtr> wholeByDir;
    for (const auto& p : whole.projects) wholeByDir[p->Dir] = p;
    std::vector<std::string> dirs;
    for (const auto& p : first) {
      dirs.push_back(p->Dir);
      // In the whole list's order, with the others left out.
      std::vector<std::string> ids, inWhole;
      for (const auto& sp : p->Sessions) ids.push_back(sp->ID);
      ASSERT_EQ(wholeByDir.count(p->Dir), 1u) << p->Dir;
      for (const auto& sp : wholeByDir[p->Dir]->Sessions) {
        if (std::find(ids.begin(), ids.end(), sp->ID) != ids.end()) inWhole.push_back(sp->ID);
      }
      EXPECT_EQ(ids, inWhole) << p->Dir;
      for (const auto& sp : p->Sessions) {
        got.insert(sp->ID);
        ASSERT_EQ(all.count(sp->ID), 1u) << sp->ID;
        const auto& w = *all.at(sp->ID);
        EXPECT_NE(sp.get(), &w) << "the first part's sessions are its own";
        EXPECT_EQ(sp->FirstMsg, w.FirstMsg);
        EXPECT_EQ(sp->Cwd, w.Cwd);
        EXPECT_EQ(sp->FilePath, w.FilePath);
        EXPECT_EQ(sp->MsgCount, w.MsgCount);
        EXPECT_TRUE(sp->ModTime.sameInstant(w.ModTime));
      }
    }
    EXPECT_EQ(got, newest);
    EXPECT_TRUE(std::is_sorted(dirs.begin(), dirs.end()));
    EXPECT_EQ(all.size(), static_cast<std::size_t>(files - (files + 8) / 9));

    // A scan with little to read is not staged.
    const std::string one = st.file("f0", "s0.jsonl");
    writeFile(one, rec("/p0", "now a session", "2025-01-11T00:00:00Z"));
    setMTime(one, base + 5000);
    ScanProgress again;
    parts = 0;
    again.firstPart = [&](std::vector<ProjectPtr>) { ++parts; };
    scanProjects(st.home.path(), &again);
    EXPECT_EQ(parts, 0);
  }
}

TEST(ScanAllProjects, SameIDInTwoFoldersListsBoth) {
  Store st;
  st.add("f", "dup", rec("/one", "first copy", "2025-01-01T00:00:00Z"));
  st.add("g", "dup", rec("/two", "second copy", "2025-01-02T00:00:00Z"));
  st.add("g", "other", rec("/two", "other", "2025-01-03T00:00:00Z"));
  for (int round = 0; round < 3; ++round) {
    auto r = scanAllProjects();
    ASSERT_EQ(r.projects.size(), 2u) << round;
    EXPECT_EQ(r.projects[0]->Sessions[0]->FirstMsg, "first copy");
    EXPECT_EQ(r.projects[1]->Sessions.size(), 2u);
    CacheMap cache = loadCache(st.home.path());
    ASSERT_EQ(cache.count("dup"), 1u);
    // The entry is whole: it holds one of the two files, never a mix.
    const auto& e = cache["dup"];
    EXPECT_TRUE((e.Cwd == "/one" && e.FirstMsg == "first copy") ||
                (e.Cwd == "/two" && e.FirstMsg == "second copy"))
        << e.Cwd << " " << e.FirstMsg;
    EXPECT_EQ(cache["other"].FirstMsg, "other");
  }
}

TEST(ScanAllProjects, UnusableCachesAreRebuilt) {
  const std::string cases[] = {
      R"({"version":1,"sessions":{}})",
      R"({"version":2,"sessions":[]})",
      R"({"version":2,"sessions":{"a":{"modTime":"2025-01-0)",
      "\x00\x01binary garbage\xff",
      "",
  };
  for (const auto& bad : cases) {
    Store st;
    st.add("f", "a", rec("/p", "alpha", "2025-01-01T00:00:00Z"));
    scanAllProjects();
    // A cache naming the same modification time but unusable must not be trusted.
    writeFile(cachePath(st.home.path()), bad);
    auto r = scanAllProjects();
    EXPECT_EQ(r.updatedIDs.size(), 1u) << bad;
    EXPECT_EQ(loadCache(st.home.path()).size(), 1u) << bad;
  }
}

// A damaged cache costs the entries that cannot be read, not the summaries
// of the others: what could be read is used, the file is set aside.
TEST(ScanAllProjects, ADamagedCacheCostsOnlyItsBadEntries) {
  Store st;
  st.add("f", "a", rec("/p", "alpha", "2025-01-01T00:00:00Z"));
  st.add("f", "b", rec("/p", "beta", "2025-01-02T00:00:00Z"));
  st.add("f", "c", rec("/p", "gamma", "2025-01-03T00:00:00Z"));
  scanAllProjects();
  saveSummariesToCache({{"a", "sum a", {}, {}}, {"b", "sum b", {}, {}}, {"c", "sum c", {}, {}}});
  std::string bytes = st.cache();
  const auto at = bytes.find(R"("msgCount":)", bytes.find(R"("b":{)"));
  ASSERT_NE(at, std::string::npos);
  bytes.insert(at + 11, R"("many",)");  // "msgCount":"many",1 : not JSON at all from here
  bytes = bytes.substr(0, bytes.find(R"("c":{)") + 12);
  writeFile(cachePath(st.home.path()), bytes);

  auto r = scanAllProjects();
  EXPECT_EQ(r.updatedIDs, (std::unordered_set<std::string>{"b", "c"}));
  auto m = byID(r);
  EXPECT_EQ(m["a"]->AISummary, "sum a");
  ASSERT_EQ(r.notices.size(), 1u);
  EXPECT_NE(r.notices[0].find("set aside as session-cache.json.damaged-"), std::string::npos)
      << r.notices[0];
  int copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(st.home.at(".korvel"))) {
    if (e.path().filename().string().rfind("session-cache.json.damaged-", 0) == 0) {
      ++copies;
      EXPECT_EQ(korvel::testing::readFile(e.path().string()), bytes);
    }
  }
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(loadCache(st.home.path())["a"].AISummary, "sum a");
}

// An entry is dropped only when its file is known to be gone: an entry of
// a file outside this store (another CLAUDE_CONFIG_DIR) stays, and so does
// every entry while a folder of the store cannot be listed.
TEST(ScanAllProjects, EntriesOfFilesNotFoundAreKeptUnlessTheFileIsGone) {
  Store st;
  st.add("f", "a", rec("/p", "alpha", "2025-01-01T00:00:00Z"));
  scanAllProjects();
  const std::string elsewhere = st.home.at("other-store/x.jsonl");
  writeFile(elsewhere, rec("/x", "x", "2025-01-01T00:00:00Z"));
  updateCache(st.home.path(), [&](CacheMap& c) {
    c["x"].FilePath = elsewhere;
    c["gone"].FilePath = st.home.at("nowhere/gone.jsonl");
    c["nopath"].Cwd = "/n";
    return true;
  });
  scanAllProjects();
  CacheMap cache = loadCache(st.home.path());
  EXPECT_EQ(cache.count("x"), 1u);
  EXPECT_EQ(cache.count("nopath"), 1u);
  EXPECT_EQ(cache.count("gone"), 0u);
  EXPECT_EQ(cache.count("a"), 1u);
}

TEST(ScanAllProjects, WeirdStoreEntriesAreNotFollowed) {
  Store st;
  st.add("f", "a", rec("/p", "alpha", "2025-01-01T00:00:00Z"));
  // A folder named like a session file, holding a session file of its own.
  writeFile(st.file("f", "dir.jsonl/inner.jsonl"), rec("/hidden", "x", "2025-01-01T00:00:00Z"));
  // A project folder that is a link to a folder with sessions, and a link loop.
  std::string outside = st.home.at("outside");
  writeFile(outside + "/o.jsonl", rec("/outside", "x", "2025-01-01T00:00:00Z"));
#ifndef _WIN32  // links and FIFOs: Wine makes neither
  ASSERT_EQ(::symlink(outside.c_str(), st.home.at(".claude/projects/link").c_str()), 0);
  ASSERT_EQ(::symlink(st.home.at(".claude/projects/loop").c_str(),
                      st.home.at(".claude/projects/loop").c_str()),
            0);
  ASSERT_EQ(::symlink(st.file("f", "loop.jsonl").c_str(), st.file("f", "loop.jsonl").c_str()), 0);
  // A link inside a project folder to a folder, named like a session file.
  ASSERT_EQ(::symlink(outside.c_str(), st.file("f", "dirlink.jsonl").c_str()), 0);
  // A FIFO named like a session file must not block the scan.
  ASSERT_EQ(::mkfifo(st.file("f", "fifo.jsonl").c_str(), 0644), 0);
#endif
  // A plain file at the store's top level.
  writeFile(st.home.at(".claude/projects/top.jsonl"), rec("/top", "x", "2025-01-01T00:00:00Z"));

  auto r = scanAllProjects();
  ASSERT_EQ(r.projects.size(), 1u);
  EXPECT_EQ(r.projects[0]->Dir, "/p");
  EXPECT_EQ(r.projects[0]->Sessions.size(), 1u);
}

#ifndef _WIN32  // POSIX file modes and users
// Runs `body` as an unprivileged user: permissions do not stop root, so as
// root the body runs in a child process that has dropped to "nobody".
// Returns the body's result.
int asUnprivileged(const std::function<int()>& body) {
  if (::geteuid() != 0) return body();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST(ScanAllProjects, UnreadableFoldersAndFilesArePassedOver) {
  Store st;
  st.add("f", "a", rec("/p", "alpha", "2025-01-01T00:00:00Z"));
  st.add("g", "b", rec("/q", "beta", "2025-01-01T00:00:00Z"));
  std::string noread = st.add("f", "c", rec("/r", "gamma", "2025-01-01T00:00:00Z"));
  // Everything readable by others, except the two that must be passed over.
  for (const char* d : {"", "/.claude", "/.claude/projects", "/.claude/projects/f"}) {
    ::chmod((st.home.path() + d).c_str(), 0777);
  }
  ::chmod(st.file("f", "a.jsonl").c_str(), 0644);
  ::chmod(noread.c_str(), 0);
  ::chmod(st.home.at(".claude/projects/g").c_str(), 0);
  int rc = asUnprivileged([&] {
    auto r = scanProjects(st.home.path());
    if (r.projects.size() != 1 || r.projects[0]->Dir != "/p") return 1;
    return r.projects[0]->Sessions.size() == 1 ? 0 : 2;
  });
  ::chmod(noread.c_str(), 0644);
  EXPECT_EQ(rc, 0);
}

// A file that could not be read at one scan (no permission; on Windows a
// lock) is read again at the next, although its modification time is the
// same: only files that were read and held no session are remembered.
TEST(ScanAllProjects, AFileThatCouldNotBeReadIsReadAgainAtTheNextScan) {
  Store st;
  st.add("f", "a", rec("/p", "alpha", "2025-01-01T00:00:00Z"));
  const std::string late = st.file("f", "late.jsonl");
  const std::string none = st.file("f", "none.jsonl");
  for (const char* d : {"", "/.claude", "/.claude/projects", "/.claude/projects/f"}) {
    ::chmod((st.home.path() + d).c_str(), 0777);
  }
  int rc = asUnprivileged([&] {
    // The body's own files, so that it can take their permission away and
    // give it back.
    try {
      writeFile(late, rec("/p", "late", "2025-01-02T00:00:00Z"));
      writeFile(none, R"({"type":"user","message":{"content":"no cwd"}})"
                      "\n");
    } catch (...) {
      return 10;
    }
    if (::chmod(late.c_str(), 0) != 0) return 11;
    auto r = scanProjects(st.home.path());
    if (byID(r).count("late") || !byID(r).count("a")) return 1;
    const std::uint64_t before = opened();
    if (::chmod(late.c_str(), 0644) != 0) return 12;  // its time stays as it was
    r = scanProjects(st.home.path());
    if (!byID(r).count("late")) return 2;
    if (r.updatedIDs != std::unordered_set<std::string>{"late"}) return 3;
    // The file without a working directory was read once and is remembered.
    if (opened() - before != 1) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0) << "1: listed while unreadable, 2: not listed once readable, 3: not read "
                      "afresh, 4: the file without a session was read again";
}
#endif

// claude keeps its sessions in $CLAUDE_CONFIG_DIR/projects when that is
// set, else in ~/.claude/projects; the scan reads the same store and says
// which one it read.
TEST(ScanAllProjects, ClaudeConfigDirDecidesWhereTheStoreIs) {
  TempHome home;
  writeFile(home.at(".claude/projects/f/h.jsonl"), rec("/in-home", "x", "2025-01-01T00:00:00Z"));
  writeFile(home.at("work-account/projects/g/w.jsonl"),
            rec("/in-config", "y", "2025-01-01T00:00:00Z"));
  const std::string homeStore = platform::joinPath(home.at(".claude"), "projects");
  struct Case {
    const char* what;
    std::optional<std::string> value;
    std::string store;  // the store read
    std::vector<std::string> ids;
  } cases[] = {
      {"unset", std::nullopt, homeStore, {"h"}},
      {"empty is as unset", "", homeStore, {"h"}},
      {"set", home.at("work-account"), platform::joinPath(home.at("work-account"), "projects"),
       {"w"}},
      {"set to a missing directory", home.at("gone"),
       platform::joinPath(home.at("gone"), "projects"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    korvel::testing::ScopedEnv env("CLAUDE_CONFIG_DIR", c.value);
    EXPECT_EQ(sessionStorePath(home.path()), c.store);
    auto r = scanAllProjects();
    EXPECT_EQ(r.store, c.store);
    std::vector<std::string> ids;
    for (const auto& [id, s] : byID(r)) ids.push_back(id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(ScanAllProjects, NoStoreGivesNothingAndWritesNoCache) {
  TempHome home;
  auto r = scanAllProjects();
  EXPECT_TRUE(r.projects.empty());
  EXPECT_TRUE(r.updatedIDs.empty());
  EXPECT_FALSE(platform::fileExists(cachePath(home.path())));
  // An empty store still writes a cache (with no sessions).
  korvel::testing::writeFile(home.at(".claude/projects/f/x.txt"), "");
  r = scanAllProjects();
  EXPECT_TRUE(r.projects.empty());
  EXPECT_EQ(korvel::testing::readFile(cachePath(home.path())), R"({"version":2,"sessions":{}})");
}

TEST(ScanAllProjects, SummaryStoredDuringAScanIsKept) {
  Store st;
  st.add("f", "a", rec("/p", "alpha", "2025-01-01T00:00:00Z"));
  scanAllProjects();
  st.add("f", "b", rec("/p", "beta", "2025-01-02T00:00:00Z"));
  // The summary of "a" lands after the scan read the cache, before it writes.
  setScanBeforeWriteHookForTesting([] { saveSummaryToCache("a", "sum a", {"x"}, {}); });
  auto r = scanAllProjects();
  setScanBeforeWriteHookForTesting({});
  EXPECT_EQ(r.updatedIDs, std::unordered_set<std::string>{"b"});
  CacheMap cache = loadCache(st.home.path());
  EXPECT_EQ(cache["a"].AISummary, "sum a");
  EXPECT_TRUE(cache["a"].CompletedSet);
  EXPECT_EQ(cache["a"].Completed, std::vector<std::string>{"x"});
  EXPECT_EQ(cache["b"].FirstMsg, "beta");
  EXPECT_EQ(byID(r)["a"]->AISummary, "sum a");  // the returned session has it too
}

// The summary writer runs on a worker of its own, beside the scan's worker:
// a summary whose write starts just before the scan writes back the cache it
// loaded (and so may land before or after that write) is kept, and so is
// everything the scan read.
TEST(ScanAllProjects, SummaryWriterBesideAScanLosesNothing) {
  struct Case {
    const char* name;
    bool waitInHook;  // the summary is written before the scan's write
  };
  for (const Case c : {Case{"summary written first", true}, Case{"in a race", false}}) {
    SCOPED_TRACE(c.name);
    Store st;
    st.add("f", "a", rec("/p", "alpha", "2025-01-01T00:00:00Z"));
    scanAllProjects();
    st.add("f", "b", rec("/p", "beta", "2025-01-02T00:00:00Z"));  // so the scan writes
    SummaryWriteQueue queue;
    std::thread writer;
    setScanBeforeWriteHookForTesting([&] {
      ASSERT_TRUE(queue.add({"a", "sum a", {"x"}, {"y"}}));
      writer = std::thread([&] { queue.drain(saveSummariesToCache); });
      if (c.waitInHook) writer.join();
    });
    auto r = scanAllProjects();
    setScanBeforeWriteHookForTesting({});
    if (writer.joinable()) writer.join();

    EXPECT_EQ(r.updatedIDs, std::unordered_set<std::string>{"b"});
    CacheMap cache;
    ASSERT_TRUE(decodeCache(st.cache(), cache)) << "the file is whole";
    ASSERT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache["a"].AISummary, "sum a");
    EXPECT_TRUE(cache["a"].PendingSet);
    EXPECT_EQ(cache["a"].Pending, std::vector<std::string>{"y"});
    EXPECT_EQ(cache["a"].FirstMsg, "alpha");
    EXPECT_EQ(cache["b"].FirstMsg, "beta");
  }
}

TEST(ScanAllProjects, ConcurrentScansAndSummaryStoresLoseNothing) {
  Store st;
  for (int i = 0; i < 40; ++i) {
    st.add("f" + std::to_string(i % 4), "s" + std::to_string(i),
           rec("/p" + std::to_string(i % 3), "m", "2025-01-01T00:00:00Z"));
  }
  scanAllProjects();
  std::atomic<bool> stop{false};
  std::thread scanner([&] {
    while (!stop) scanAllProjects();
  });
  for (int i = 0; i < 40; ++i) saveSummaryToCache("s" + std::to_string(i), "sum", {"c"}, {"p"});
  stop = true;
  scanner.join();
  CacheMap cache = loadCache(st.home.path());
  ASSERT_EQ(cache.size(), 40u);
  for (const auto& [id, e] : cache) EXPECT_EQ(e.AISummary, "sum") << id;
}

}  // namespace
}  // namespace korvel::history
