/*
 * Checks how the session cache is turned into JSON, read back and kept on disk. The codec tests
 * work on strings alone: encodeCache must give exact bytes, and decodeCache takes or refuses a
 * document as a whole. The file tests run in a temporary home and go through saveCache, loadCache,
 * readCache and updateCache, looking at the returned result and at the bytes left under .korvel.
 * Where a file cannot be read in full, they also check what was salvaged and which copy was moved
 * aside.
 */
#include "history/cache.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "history/rfc3339.h"
#include "platform/fs.h"
#include "support/temp_home.h"

namespace korvel::history {
namespace {

using korvel::testing::TempHome;

// Uses EXPECT_TRUE because gtest's ASSERT macros cannot be used in a function that returns a
// value; a bad text fails the test but the caller still runs on.
Instant at(const char* text) {
  Instant t;
  EXPECT_TRUE(parseRFC3339(text, t)) << text;
  return t;
}

// The values are picked to strain the encoder: a fraction with a trailing zero, an offset other
// than UTC, a quote, a newline, a tab and Chinese text. EndTime, AwaySummary and Pending stay
// unset so that their defaults are covered too.
CacheEntry sampleEntry() {
  CacheEntry e;
  e.ModTime = at("2025-01-02T11:04:05.5+08:00");
  e.CustomTitle = "title \"q\"";
  e.Cwd = "/p";
  e.StartTime = at("2025-01-01T00:00:00.120Z");
  e.MsgCount = 7;
  e.FirstMsg = "line\nbreak\ttab 中文";
  e.AISummary = "sum";
  e.Completed = {"a", "b"};
  // The flag has to go with the list, since it tells a list that is present from one written as
  // null.
  e.CompletedSet = true;
  e.FilePath = "/h/.claude/projects/x/s1.jsonl";
  return e;
}

// Entries go in as b, B, a and must come out in byte order: B (0x42), a (0x61), b (0x62).
TEST(CacheEncode, CompactKeysInOrderNullListsSortedMembers) {
  CacheMap m;
  m["b"] = sampleEntry();
  m["B"] = CacheEntry{};
  m["a"] = CacheEntry{};
  // Flag set but no members: this must be written as [], where the untouched entry B gives null.
  m["a"].CompletedSet = true;
  std::string got = encodeCache(m);
  const std::string empty =
      R"({"modTime":"0001-01-01T00:00:00Z","customTitle":"","cwd":"","startTime":"0001-01-01T00:00:00Z","endTime":"0001-01-01T00:00:00Z","msgCount":0,"firstMsg":"","awaySummary":"","aiSummary":"","completed":null,"pending":null,"filePath":""})";
  const std::string emptyListA =
      R"({"modTime":"0001-01-01T00:00:00Z","customTitle":"","cwd":"","startTime":"0001-01-01T00:00:00Z","endTime":"0001-01-01T00:00:00Z","msgCount":0,"firstMsg":"","awaySummary":"","aiSummary":"","completed":[],"pending":null,"filePath":""})";
  const std::string b =
      R"({"modTime":"2025-01-02T11:04:05.5+08:00","customTitle":"title \"q\"","cwd":"/p","startTime":"2025-01-01T00:00:00.12Z","endTime":"0001-01-01T00:00:00Z","msgCount":7,"firstMsg":"line\nbreak\ttab 中文","awaySummary":"","aiSummary":"sum","completed":["a","b"],"pending":null,"filePath":"/h/.claude/projects/x/s1.jsonl"})";
  EXPECT_EQ(got, R"({"version":2,"sessions":{"B":)" + empty + R"(,"a":)" + emptyListA + R"(,"b":)" +
                     b + "}}");
}

TEST(CacheEncode, RoundTripsAndReplacesInvalidUTF8) {
  CacheMap m;
  m["s1"] = sampleEntry();
  m["s2"].FirstMsg = std::string("ctl \x01 del \x7f");
  m["s2"].Pending = {"p"};
  m["s2"].PendingSet = true;
  CacheMap back;
  ASSERT_TRUE(decodeCache(encodeCache(m), back));
  EXPECT_EQ(back, m);
  // Offsets are held in seconds, so +08:00 must come back as 28800.
  EXPECT_EQ(back["s1"].ModTime.offset, 8 * 3600);

  CacheMap bad;
  // 0xFF can never occur in UTF-8, and 0xC3 opens a two-byte sequence that the string ends before
  // completing. Each becomes U+FFFD, the bytes EF BF BD, in the key as well as in the value.
  bad["k\xff"].FirstMsg = "x\xC3";
  std::string text = encodeCache(bad);
  ASSERT_TRUE(decodeCache(text, back));
  // The map still held s1 and s2 from the first decode, so a size of 1 also shows that decodeCache
  // replaces the content instead of adding to it.
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.begin()->first, "k\xEF\xBF\xBD");
  EXPECT_EQ(back.begin()->second.FirstMsg, "x\xEF\xBF\xBD");
}

TEST(CacheDecode, UnusableFilesGiveAnEmptyMap) {
  const std::string entry = R"({"modTime":"2025-01-01T00:00:00Z","cwd":"/p","msgCount":3})";
  // size is what the map holds after the call. It is 0 in each refused case, so a document that
  // breaks off after a complete entry yields nothing at all. An entry that is null is skipped
  // without refusing the rest, unknown fields are passed over, and the version must be written as
  // the integer 2: "2" and 2.0 are both refused.
  struct Case {
    std::string text;
    bool ok;
    std::size_t size;
  } cases[] = {
      {R"({"version":2,"sessions":{"a":)" + entry + "}}", true, 1},
      {R"({"sessions":{"a":)" + entry + R"(},"version":2,"other":[1,2]})", true, 1},
      {R"({"version":2})", true, 0},
      {R"({"version":2,"sessions":null})", true, 0},
      {R"({"version":2,"sessions":{"a":null,"b":)" + entry + "}}", true, 1},
      {R"({"version":2,"sessions":{"a":{"unknown":{"x":1},"completed":null}}})", true, 1},
      {R"({"version":1,"sessions":{"a":)" + entry + "}}", false, 0},
      {R"({"sessions":{"a":)" + entry + "}}", false, 0},
      {R"({"version":"2","sessions":{}})", false, 0},
      {R"({"version":2.0,"sessions":{}})", false, 0},
      {R"({"version":2,"sessions":[]})", false, 0},
      {R"({"version":2,"sessions":{"a":[]}})", false, 0},
      {R"({"version":2,"sessions":{"a":{"msgCount":"3"}}})", false, 0},
      {R"({"version":2,"sessions":{"a":{"msgCount":1.5}}})", false, 0},
      {R"({"version":2,"sessions":{"a":{"modTime":"yesterday"}}})", false, 0},
      {R"({"version":2,"sessions":{"a":{"modTime":5}}})", false, 0},
      {R"({"version":2,"sessions":{"a":{"completed":[1]}}})", false, 0},
      {R"({"version":2,"sessions":{"a":{"pending":"x"}}})", false, 0},
      {R"({"version":2,"sessions":{"a":{"cwd":true}}})", false, 0},
      {R"({"version":2,"sessions":{"a":)" + entry, false, 0},  // truncated
      {"not json", false, 0},
      {"", false, 0},
      {"[]", false, 0},
      {"null", false, 0},
      {"{\"version\":2,\"sessions\":{\"\xff\":{}}}", false, 0},
      // A number beyond a double's range is refused even under an unknown key.
      {R"({"version":2,"other":2e333,"sessions":{"a":)" + entry + "}}", false, 0},
      {R"({"version":2,"other":-1e400,"sessions":{}})", false, 0},
      {R"({"version":2,"other":1e-400,"sessions":{"a":)" + entry + "}}", true, 1},
  };
  for (const auto& c : cases) {
    CacheMap m;
    // Seeded so that a refusal which left the caller's map untouched would show up as size 1
    // instead of 0.
    m["stale"] = CacheEntry{};
    EXPECT_EQ(decodeCache(c.text, m), c.ok) << c.text;
    EXPECT_EQ(m.size(), c.size) << c.text;
  }
  CacheMap m;
  ASSERT_TRUE(decodeCache(R"({"version":2,"sessions":{"a":{"completed":["x",null]}}})", m));
  EXPECT_TRUE(m["a"].CompletedSet);
  // A null inside a list becomes an empty string and keeps its place, so the list still has two
  // members.
  EXPECT_EQ(m["a"].Completed, (std::vector<std::string>{"x", ""}));

  // Repeated keys: the last value decides, a null one too.
  ASSERT_TRUE(decodeCache(
      R"({"version":2,"version":2,"sessions":{"a":{"cwd":"x","cwd":null,"msgCount":4},"b":{},"b":null,"c":{"cwd":"1"},"c":{"firstMsg":"2"}}})",
      m));
  // Left are a and c: the later null takes b away again. Within a, the null resets cwd while
  // msgCount stays 4; the second c replaces the first as a whole, so its cwd is not merged in.
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["a"].Cwd, "");
  EXPECT_EQ(m["a"].MsgCount, 4);
  EXPECT_EQ(m["c"].Cwd, "");
  EXPECT_EQ(m["c"].FirstMsg, "2");
  // The version follows the same rule: the later null overrides the 2, and the document is
  // refused.
  EXPECT_FALSE(decodeCache(R"({"version":2,"version":null,"sessions":{}})", m));

  // Deeply nested unknown values are checked without recursion.
  std::string deep =
      R"({"version":2,"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_TRUE(decodeCache(deep, m));
  // The same depth with the brackets left open is refused, so a value under an unknown key must
  // still be well formed.
  EXPECT_FALSE(decodeCache(R"({"version":2,"x":)" + std::string(200000, '[') + "}", m));
}

TEST(CacheFile, SaveCreatesDirectoryAndLoadReadsBack) {
  TempHome home;
  CacheMap m;
  m["s1"] = sampleEntry();
  // .korvel does not exist yet in the fresh home; saving has to create it.
  saveCache(home.path(), m);
  EXPECT_EQ(cachePath(home.path()), home.at(".korvel/session-cache.json"));
  EXPECT_EQ(korvel::testing::readFile(cachePath(home.path())), encodeCache(m));
  EXPECT_EQ(loadCache(home.path()), m);

  // Cut off before the first entry has a value, so there is nothing to salvage and the load gives
  // an empty map.
  korvel::testing::writeFile(cachePath(home.path()), R"({"version":2,"sessions":{"a":)");
  EXPECT_TRUE(loadCache(home.path()).empty());
#ifndef _WIN32  // Windows has no permission bits to speak of
  unsigned mode = 0;
  // fileMode returns an error that is true on failure, hence ASSERT_FALSE; the permission bits
  // arrive in mode.
  ASSERT_FALSE(platform::fileMode(home.at(".korvel"), mode));
  EXPECT_EQ(mode, 0700u);
  // Saved again because writeFile has just replaced the content; the mode checked next should
  // belong to a file that saveCache wrote.
  saveCache(home.path(), m);
  ASSERT_FALSE(platform::fileMode(cachePath(home.path()), mode));
  EXPECT_EQ(mode, 0600u);
#endif

  // .korvel cannot be made (a file is in its way): logged, nothing thrown.
  TempHome other;
  korvel::testing::writeFile(other.at(".korvel"), "file");
  saveCache(other.path(), m);
  EXPECT_EQ(korvel::testing::readFile(other.at(".korvel")), "file");
}

// The set-aside copies of the cache file.
std::vector<std::string> cacheAside(const TempHome& home) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(home.at(".korvel"))) {
    const std::string name = e.path().filename().string();
    // rfind with position 0 tests for a prefix. The dot at its end keeps the live
    // session-cache.json out of the list.
    if (name.rfind("session-cache.json.", 0) == 0) out.push_back(name);
  }
  return out;
}

// Unlike decodeCache, readCache salvages the entries it can still read. The next update must then
// move the bad file aside and write the survivors together with the new entry.
TEST(CacheFile, WhatCannotBeReadIsSetAsideAndWhatCanIsKept) {
  CacheMap two;
  two["a"] = sampleEntry();
  // Different summaries let the later checks tell which entry survived.
  two["a"].AISummary = "paid for";
  two["b"] = sampleEntry();
  two["b"].AISummary = "paid too";
  const std::string good = encodeCache(two);
  // Runs from the key of b to the end of the document, closing braces included, so a case only has
  // to put a damaged beginning in front of it.
  const std::string entryB = good.substr(good.find(R"("b":)"));
  // A missing version still lets b be salvaged, but an older version gives up its entries even
  // when they are intact.
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> readable;  // IDs
    Found found;
  } cases[] = {
      {"cut short in the second entry", good.substr(0, good.find(R"("b":)") + 40), {"a"}, Found::Damaged},
      {"cut short after the first entry", good.substr(0, good.find(R"("b":)")), {"a"}, Found::Damaged},
      {"a value of the wrong kind in one entry",
       R"({"version":2,"sessions":{"x":{"completed":5},)" + entryB, {"b"}, Found::Damaged},
      {"an entry that is not an object", R"({"version":2,"sessions":{"x":[],)" + entryB, {"b"},
       Found::Damaged},
      {"no version", R"({"sessions":{)" + entryB, {"b"}, Found::Damaged},
      {"an older version", R"({"version":1,"sessions":{)" + entryB, {}, Found::Damaged},
      {"another document", R"({"workspaces":[1,2,3]})", {}, Found::Damaged},
      {"an array", "[1,2]", {}, Found::Damaged},
      {"not JSON", "\x01 binary \xff", {}, Found::Damaged},
      {"empty", "", {}, Found::Damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    korvel::testing::writeFile(cachePath(home.path()), c.content);
    CacheRead read = readCache(home.path());
    EXPECT_EQ(read.found, c.found);
    std::vector<std::string> ids;
    for (const auto& [id, e] : read.sessions) ids.push_back(id);
    // Sorted so that the comparison does not hang on the order in which the map is walked.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.readable);
    for (const auto& [id, e] : read.sessions) EXPECT_EQ(e, two[id]) << id;

    OwnWrite w = updateCache(home.path(), [](CacheMap& m) {
      m["new"] = sampleEntry();
      return true;
    });
    EXPECT_TRUE(w.written);
    EXPECT_NE(w.notice.find("set aside as session-cache.json.damaged-"), std::string::npos)
        << w.notice;
    CacheMap now = loadCache(home.path());
    // The survivors plus "new": 1 + 1 = 2 for the file cut in its second entry, 0 + 1 = 1 for the
    // older version.
    EXPECT_EQ(now.size(), c.readable.size() + 1);
    for (const auto& id : c.readable) EXPECT_EQ(now[id].AISummary, two[id].AISummary);
    const auto aside = cacheAside(home);
    ASSERT_EQ(aside.size(), 1u);
    // The copy must hold the original bytes, including the part that could not be read.
    EXPECT_EQ(korvel::testing::readFile(home.at(".korvel/" + aside[0])), c.content);
  }
}

TEST(CacheFile, ANewerKorvelsCacheIsReadButNeverWritten) {
  TempHome home;
  const std::string newer =
      R"({"version":3,"sessions":{"a":{"modTime":"2025-01-01T00:00:00Z","cwd":"/p","aiSummary":"s","tags":["t"]},"b":{"cwd":{"new":"shape"}}}})";
  korvel::testing::writeFile(cachePath(home.path()), newer);
  CacheRead read = readCache(home.path());
  EXPECT_EQ(read.found, Found::Newer);
  // Entry a is read although its tags field is unknown; b is dropped because its cwd is an object.
  ASSERT_EQ(read.sessions.size(), 1u);
  EXPECT_EQ(read.sessions["a"].AISummary, "s");
  bool asked = false;
  OwnWrite w = updateCache(home.path(), [&](CacheMap&) { return asked = true; });
  // The callback must not even run, and the refusal is not an error: only the notice tells the
  // caller that nothing was saved.
  EXPECT_FALSE(asked);
  EXPECT_FALSE(w.written);
  EXPECT_FALSE(w.error);
  EXPECT_NE(w.notice.find("newer korvel"), std::string::npos) << w.notice;
  EXPECT_EQ(korvel::testing::readFile(cachePath(home.path())), newer);
  EXPECT_TRUE(cacheAside(home).empty());
}

TEST(CacheFile, ADirectoryInItsPlaceIsSetAsideWhole) {
  TempHome home;
  // Writing a file below the cache path turns that path itself into a directory.
  korvel::testing::writeFile(cachePath(home.path()) + "/inside", "kept");
  EXPECT_EQ(readCache(home.path()).found, Found::Unreadable);
  OwnWrite w = saveCache(home.path(), {{"a", sampleEntry()}});
  EXPECT_TRUE(w.written);
  EXPECT_EQ(loadCache(home.path()).size(), 1u);
  const auto aside = cacheAside(home);
  ASSERT_EQ(aside.size(), 1u);
  // The suffix says unreadable here, where content that was read but found broken is marked
  // damaged.
  EXPECT_EQ(aside[0].rfind("session-cache.json.unreadable-", 0), 0u) << aside[0];
  EXPECT_EQ(korvel::testing::readFile(home.at(".korvel/" + aside[0] + "/inside")), "kept");
}

#ifndef _WIN32
TEST(CacheFile, AnUnreadableCacheIsSetAsideAsItWas) {
  TempHome home;
  CacheMap m{{"a", sampleEntry()}};
  saveCache(home.path(), m);
  const std::string before = korvel::testing::readFile(cachePath(home.path()));
  ::chmod(cachePath(home.path()).c_str(), 0);
  ::chmod(home.path().c_str(), 0755);  // the way in, for the unprivileged user
  // Moving a file aside takes write permission on its directory, not on the file, so .korvel is
  // handed over while the cache keeps mode 0.
  korvel::testing::giveToUnprivileged(home.at(".korvel"));
  korvel::testing::giveToUnprivileged(lockPathOf(cachePath(home.path())));  // made by the save above
  // Root would read the file despite mode 0, hence the unprivileged user. The code tells the
  // failures apart: 1 if the cache was not found unreadable, 2 if the save did not write.
  const int rc = korvel::testing::runUnprivileged([&] {
    if (readCache(home.path()).found != Found::Unreadable) return 1;
    return saveCache(home.path(), {{"b", sampleEntry()}}).written ? 0 : 2;
  });
  ASSERT_EQ(rc, 0);
  const auto aside = cacheAside(home);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(korvel::testing::readFile(home.at(".korvel/" + aside[0])), before);
}
#endif

TEST(CacheFile, AFailedWriteLeavesTheOldFile) {
  TempHome home;
  saveCache(home.path(), {{"a", sampleEntry()}});
  const std::string before = korvel::testing::readFile(cachePath(home.path()));
  platform::setWriteFailureForTesting([](const std::string& path, std::size_t) {
    return Error("write " + path + ": No space left on device");
  });
  OwnWrite w = saveCache(home.path(), {{"b", sampleEntry()}});
  // Cleared before the checks, so that the hook cannot outlive this test if one of them fails.
  platform::setWriteFailureForTesting({});
  EXPECT_TRUE(w.error);
  EXPECT_NE(w.notice.find("session cache not saved"), std::string::npos) << w.notice;
  EXPECT_NE(w.notice.find("No space left on device"), std::string::npos) << w.notice;
  EXPECT_EQ(korvel::testing::readFile(cachePath(home.path())), before);
}

TEST(CacheEntry, ToSessionAndBack) {
  CacheEntry e = sampleEntry();
  Session s = e.ToSession("id1");
  EXPECT_EQ(s.ID, "id1");
  EXPECT_EQ(s.FilePath, e.FilePath);
  EXPECT_EQ(s.Completed, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(s.Pending.empty());
  EXPECT_TRUE(s.StartTime.sameInstant(e.StartTime));
  // The modification time is passed in beside the session; with it, the rebuilt entry must equal
  // the first one in full.
  CacheEntry back = cacheEntryFrom(s, e.ModTime);
  EXPECT_EQ(back, e);
}

}  // namespace
}  // namespace korvel::history
