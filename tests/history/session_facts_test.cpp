// The sessions' facts (message count and last time) of whole files, as the
// index refresh finds, keeps and hands them on: a made long session, the
// facts file itself, and the real session files against an independent
// reading.
#include "history/session_facts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "history/rfc3339.h"
#include "history/scan.h"
#include "history/scanner.h"
#include "history/search.h"
#include "platform/fs.h"
#include "support/temp_home.h"

namespace korvel::history {
namespace {

namespace fs = std::filesystem;
using korvel::testing::TempHome;
using korvel::testing::writeFile;

// Runs a refresh to its end; the facts it found by session ID.
std::map<std::string, FoundFacts> refresh(const std::vector<SearchTarget>& targets, const std::string& dir) {
  IndexRefresh r(targets, dir);
  std::map<std::string, FoundFacts> out;
  for (;;) {
    const bool done = r.progress().done;
    for (auto& f : r.takeFacts()) {
      EXPECT_EQ(out.count(f.sessionID), 0u) << "reported twice: " << f.sessionID;
      out[f.sessionID] = std::move(f);
    }
    if (done) return out;
    r.waitForNews(std::chrono::milliseconds(100));
  }
}

std::string stamp(int second) {
  const int h = second / 3600, m = second / 60 % 60, s = second % 60;
  char buf[32];
  std::snprintf(buf, sizeof buf, "2025-01-01T%02d:%02d:%02dZ", h, m, s);
  return buf;
}

// A made session of `turns` turns of six lines each, line i stamped i
// seconds after midnight: a user message and an assistant reply (the two
// messages of a turn), a tool result, a meta record, a system record and a
// progress line without a type. Every record but the typeless one counts
// for the last time.
std::string turns(int first, int count) {
  std::string out;
  for (int t = first; t < first + count; ++t) {
    const int line = 6 * t;
    out += R"({"type":"user","cwd":"/w","timestamp":")" + stamp(line) +
           R"(","message":{"role":"user","content":"question )" + std::to_string(t) + "\"}}\n";
    out += R"({"type":"assistant","timestamp":")" + stamp(line + 1) +
           R"(","message":{"role":"assistant","content":[{"type":"text","text":"answer"}]}})" "\n";
    out += R"({"type":"user","timestamp":")" + stamp(line + 2) +
           R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"ok"}]}})" "\n";
    out += R"({"type":"user","isMeta":true,"timestamp":")" + stamp(line + 3) +
           R"(","message":{"role":"user","content":"meta"}})" "\n";
    out += R"({"type":"system","timestamp":")" + stamp(line + 4) + R"(","content":"compacted"})" "\n";
    out += R"({"progress":1,"timestamp":")" + stamp(line + 5) + "\"}\n";
  }
  return out;
}

Instant at(const std::string& text) {
  Instant t;
  EXPECT_TRUE(parseRFC3339(text, t)) << text;
  return t;
}

// A 3,000-line session: the scanner, reading its first lines, gives the
// facts of those; the refresh gives the whole file's, keeps them, uses the
// kept ones while the file is as it was, and reads it again once it changed.
TEST(SessionFacts, TheRefreshGivesAndKeepsTheWholeFilesFacts) {
  TempHome home;
  const std::string path = home.at("s/long.jsonl");
  const std::string dir = home.at("index");
  writeFile(path, turns(0, 500));
  const std::vector<SearchTarget> targets = {{"long", path}};

  const auto scanned = scanSessionFile(path, "long");
  ASSERT_TRUE(scanned);
  EXPECT_LT(scanned->MsgCount, 200);  // of about 500 lines
  EXPECT_TRUE(scanned->EndTime.before(at(stamp(600))));

  platform::FileIdentity id;
  ASSERT_FALSE(platform::fileIdentity(path, id));
  auto got = refresh(targets, dir);
  ASSERT_EQ(got.count("long"), 1u);
  EXPECT_EQ(got["long"].facts.MsgCount, 1000);
  EXPECT_EQ(formatRFC3339(got["long"].facts.EndTime), stamp(2998));  // the last typed record's
  EXPECT_EQ(got["long"].modTime, id.mtime);

  // Kept: a refresh of the unchanged file takes the facts from the facts
  // file (here made to say something else) and does not read the session.
  FactsMap kept = loadSessionFacts(dir);
  ASSERT_EQ(kept.count(path), 1u);
  EXPECT_EQ(kept[path].identity, id);
  kept[path].facts.MsgCount = 7;
  saveSessionFacts(dir, kept);
  EXPECT_EQ(refresh(targets, dir)["long"].facts.MsgCount, 7);

  // Another version of the file: read again.
  writeFile(path, turns(0, 501));
  got = refresh(targets, dir);
  EXPECT_EQ(got["long"].facts.MsgCount, 1002);
  EXPECT_EQ(formatRFC3339(got["long"].facts.EndTime), stamp(3004));
  EXPECT_EQ(loadSessionFacts(dir)[path].facts.MsgCount, 1002);

  // Gone from the targets: its facts go at the end of a whole refresh.
  refresh({}, dir);
  EXPECT_TRUE(loadSessionFacts(dir).empty());
}

// The facts file is written again only when what it would hold changes: not
// after a refresh that found every file as it was (by either way of
// looking), but once a session is gone (the others' stored facts kept) or
// one changed.
TEST(SessionFacts, TheFileIsWrittenOnlyWhenItsFactsChange) {
  for (const bool factsOnly : {false, true}) {
    SCOPED_TRACE(factsOnly ? "facts only" : "the whole refresh");
    TempHome home;
    const std::string dir = home.at("index");
    const std::string a = home.at("p/a.jsonl"), b = home.at("p/b.jsonl");
    writeFile(a, turns(0, 2));
    writeFile(b, turns(0, 3));
    const auto run = [&](const std::vector<SearchTarget>& targets) {
      IndexRefresh r(targets, dir, {.factsOnly = factsOnly});
      while (!r.progress().done) r.waitForNews(std::chrono::milliseconds(100));
    };
    const auto written = [&] {
      platform::FileIdentity id;
      EXPECT_FALSE(platform::fileIdentity(sessionFactsPath(dir), id));
      return id;
    };
    run({{"a", a}, {"b", b}});
    const FactsMap first = loadSessionFacts(dir);
    ASSERT_EQ(first.size(), 2u);
    const platform::FileIdentity before = written();

    run({{"a", a}, {"b", b}});
    EXPECT_EQ(written(), before);

    run({{"a", a}});
    EXPECT_NE(written(), before);
    FactsMap now = loadSessionFacts(dir);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now.at(a), first.at(a));

    writeFile(a, turns(0, 4));
    run({{"a", a}});
    now = loadSessionFacts(dir);
    ASSERT_EQ(now.count(a), 1u);
    EXPECT_EQ(now.at(a).facts.MsgCount, 8);
  }
}

// A facts file reads back as written; one that is not whole is not used.
TEST(SessionFacts, TheFileReadsBackOrNotAtAll) {
  FactsMap facts;
  StoredFacts a;
  a.identity = {1, 2, 300, {1700000000, 5}};
  a.facts.MsgCount = 42;
  a.facts.EndTime = at("2025-06-01T12:00:00.25+02:00");
  facts["/home/u/.claude/projects/-w/a b.jsonl"] = a;
  facts["/x/other.jsonl"] = StoredFacts{{9, 8, 7, {6, 5}}, {}};
  facts["/with\nbreak.jsonl"] = a;  // not kept
  const std::string bytes = encodeSessionFacts(facts);
  FactsMap back;
  ASSERT_TRUE(decodeSessionFacts(bytes, back));
  facts.erase("/with\nbreak.jsonl");
  EXPECT_EQ(back, facts);
  EXPECT_EQ(back["/home/u/.claude/projects/-w/a b.jsonl"].facts.EndTime.offset, 7200);

  const std::string line = bytes.substr(bytes.find('\n') + 1);
  const struct {
    const char* what;
    std::string bytes;
  } broken[] = {
      {"another version", "korvel session facts 1\n" + line},
      {"cut short", bytes.substr(0, bytes.size() - 3)},
      {"a field that is no number", "korvel session facts 2\n1 2 x 4 5 6 7 8 9 0 0 /p\n"},
      {"a negative count", "korvel session facts 2\n1 2 3 4 5 -6 7 8 9 0 0 /p\n"},
      {"no path", "korvel session facts 2\n1 2 3 4 5 6 7 8 9 0 0 \n"},
  };
  for (const auto& b : broken) {
    FactsMap out{{"x", {}}};
    EXPECT_FALSE(decodeSessionFacts(b.bytes, out)) << b.what;
    EXPECT_TRUE(out.empty()) << b.what;
  }
}

struct ExpectedFacts {
  const char* id;
  int msgCount;
  const char* end;
};

// Derived independently of korvel by derive_real_facts.py, which reads
// each file whole by the scanner's counting rules.
const ExpectedFacts kRealFacts[] = {
#include "real_sessions_facts_expected.inc"
};

// The real session files laid out as a store: after the refresh every
// listed session has the facts of its whole file, found in the version of
// the file the scan listed.
TEST(SessionFacts, RealFilesAfterTheRefresh) {
  TempHome home;
  const fs::path store = home.at(".claude/projects/real");
  fs::create_directories(store);
  for (const auto& e : fs::directory_iterator(std::string(KORVEL_FIXTURES_DIR) + "/real-sessions")) {
    if (e.path().extension() == ".jsonl") fs::copy_file(e.path(), store / e.path().filename());
  }
  const ScanResult r = scanAllProjects();
  std::vector<SearchTarget> targets;
  std::map<std::string, SessionPtr> listed;
  for (const auto& p : r.projects) {
    for (const auto& s : p->Sessions) {
      targets.push_back({s->ID, s->FilePath});
      listed[s->ID] = s;
    }
  }
  ASSERT_GE(listed.size(), 18u);
  const auto got = refresh(targets, searchIndexDir(home.path()));
  EXPECT_EQ(got.size(), listed.size());
  bool longerThanScanned = false;
  for (const auto& want : kRealFacts) {
    auto it = listed.find(want.id);
    if (it == listed.end()) continue;
    SCOPED_TRACE(want.id);
    ASSERT_EQ(got.count(want.id), 1u);
    const FoundFacts& f = got.at(want.id);
    EXPECT_EQ(f.facts.MsgCount, want.msgCount);
    EXPECT_EQ(formatRFC3339(f.facts.EndTime), formatRFC3339(at(want.end)));
    EXPECT_EQ(f.modTime.sec, it->second->ModTime.sec);
    EXPECT_EQ(f.modTime.nsec, it->second->ModTime.nsec);
    longerThanScanned = longerThanScanned || f.facts.MsgCount > it->second->MsgCount;
  }
  EXPECT_TRUE(longerThanScanned) << "a real file is longer than the scanner reads";
}

}  // namespace
}  // namespace korvel::history
