#include "history/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "history/record.h"
#include "history/text_index.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "support/temp_home.h"

namespace korvel::history {
namespace {

namespace fs = std::filesystem;
using korvel::testing::TempHome;
using korvel::testing::writeFile;
using nlohmann::json;

std::string userLine(const std::string& text) {
  return json{{"type", "user"},
              {"timestamp", "2025-03-01T10:00:00Z"},
              {"message", {{"role", "user"}, {"content", text}}}}
             .dump() +
         "\n";
}

std::string assistantLine(const std::vector<std::string>& texts) {
  json content = json::array();
  content.push_back({{"type", "thinking"}, {"thinking", "pondering zeppelin"}});
  for (const auto& t : texts) content.push_back({{"type", "text"}, {"text", t}});
  content.push_back({{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "grep zeppelin"}}}});
  return json{{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", content}}}}.dump() +
         "\n";
}

std::string toolResultLine(const std::string& text) {
  json block = {{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", text}};
  return json{{"type", "user"}, {"message", {{"role", "user"}, {"content", json::array({block})}}}}
             .dump() +
         "\n";
}

// Runs a search to its end; hits by session ID.
std::map<std::string, SearchHit> runSearch(const std::vector<SearchTarget>& targets,
                                           std::string_view query, int threads = 2,
                                           const std::string& indexDir = {}) {
  ContentSearch s(targets, parseQuery(query), threads, indexDir);
  std::map<std::string, SearchHit> out;
  for (;;) {
    s.waitForNews(std::chrono::milliseconds(200));
    for (auto& h : s.takeHits()) {
      EXPECT_EQ(out.count(h.sessionID), 0u) << "reported twice: " << h.sessionID;
      out[h.sessionID] = std::move(h);
    }
    const SearchProgress p = s.progress();
    if (p.done) {
      EXPECT_EQ(p.searched, p.total);
      EXPECT_FALSE(p.cancelled);
      for (auto& h : s.takeHits()) out[h.sessionID] = std::move(h);
      return out;
    }
  }
}

// Runs an index refresh to its end.
void runRefresh(const std::vector<SearchTarget>& targets, const std::string& indexDir) {
  IndexRefresh r(targets, indexDir);
  while (!r.progress().done) r.waitForNews(std::chrono::milliseconds(200));
  const SearchProgress p = r.progress();
  EXPECT_EQ(p.searched, p.total);
  EXPECT_FALSE(p.cancelled);
}

std::map<std::string, std::int64_t> counts(const std::map<std::string, SearchHit>& hits) {
  std::map<std::string, std::int64_t> out;
  for (const auto& [id, h] : hits) out[id] = h.hits;
  return out;
}

// How a search finds its texts: in the files' raw bytes (no index), in the
// files while it makes their index (an empty index directory), or in the
// index a search before made.
enum class Way { Raw, MakingIndex, FromIndex };
constexpr Way kWays[] = {Way::Raw, Way::MakingIndex, Way::FromIndex};

const char* nameOf(Way w) {
  switch (w) {
    case Way::Raw:
      return "raw";
    case Way::MakingIndex:
      return "making the index";
    case Way::FromIndex:
      return "from the index";
  }
  return "?";
}

// runSearch the way `way` says, the index in `indexDir`.
std::map<std::string, SearchHit> runSearchWay(Way way, const std::vector<SearchTarget>& targets,
                                              std::string_view query, const std::string& indexDir,
                                              int threads = 2) {
  if (way == Way::Raw) return runSearch(targets, query, threads);
  fs::remove_all(indexDir);
  auto made = runSearch(targets, query, threads, indexDir);
  if (way == Way::MakingIndex) return made;
  return runSearch(targets, query, threads, indexDir);
}

class MadeStore : public ::testing::Test {
 protected:
  void add(const std::string& id, const std::string& content) {
    const std::string path = home.at("s/" + id + ".jsonl");
    writeFile(path, content);
    targets.push_back({id, path});
  }
  TempHome home;
  std::vector<SearchTarget> targets;
};

TEST_F(MadeStore, WhatWasSaidMatchesAndNothingElse) {
  add("quotes", userLine("Fix the \"login\" bug in C:\\Work\\App now") +
                    assistantLine({"Done; see\nerror.log", "The LOGIN page works"}) +
                    toolResultLine("zephyr appears only in this output"));
  add("replies", assistantLine({"A Zephyr wind", "zephyr again", "no word here"}) +
                     userLine("one more ZEPHYR") +
                     R"({"type":"summary","summary":"zeppelin summary","leafUuid":"x"})" "\n" +
                     userLine("<command-name>/zeppelin</command-name>") +
                     R"({"type":"user","isMeta":true,"message":{"content":"zeppelin meta"}})" "\n");
  // Characters outside ASCII, raw and as \u escapes, with and without case.
  add("unicode", userLine("修复登录问题 at the CAFÉ") +
                     R"({"type":"assistant","message":{"content":[{"type":"text","text":"\u767b\u5f55 \u00c9T\u00c9 ok"}]}})"
                     "\n" +
                     assistantLine({"ΣΟΦΙΑ rules"}));
  // Characters outside ASCII that fold to ASCII letters: "ß" (raw and
  // escaped), the Kelvin sign, the ligature "ﬁ"; ASCII escaped where it
  // need not be.
  add("folds", userLine("Die STRA\u00dfE ist lang") + userLine("it was 273\u212a outside") +
                   assistantLine({"a \ufb01nder for files"}) +
                   R"({"type":"user","message":{"content":"gro\u00dfe Stra\u00DFe"}})" "\n" +
                   R"({"type":"user","message":{"content":"\u0051uokka at path\/to"}})" "\n" +
                   userLine("a long \u1fc6 here") + assistantLine({"pre\ufb01x", "chau\ufb00eur"}));
  add("empty", "");
  add("broken", "{not json zephyr\n" + toolResultLine("LOGIN") + "\x01\x02 zephyr \"login\"\n");

  struct Case {
    const char* query;
    std::map<std::string, std::int64_t> want;
  } cases[] = {
      {"zephyr", {{"replies", 3}}},                 // the tool output of "quotes" never matches
      {"zeppelin", {}},                             // thinking, tool calls, summaries, commands, meta
      {"\"login\"", {{"quotes", 1}}},               // the quotes as said
      {"login", {{"quotes", 2}}},                   // either case, two messages
      {"c:\\work\\app", {{"quotes", 1}}},           // backslashes as said
      {"see error.log", {{"quotes", 1}}},           // words on both sides of a line break
      {"seeerror.log", {}},                         // the break is not glued away
      {"nerror", {}},                               // nor read as the letter n of its escape
      {"login zephyr", {}},                         // every word in one message
      {"the login", {{"quotes", 2}}},               // in both: "Fix the...", "The LOGIN page"
      {"登录", {{"unicode", 2}}},                   // raw and escaped
      {"café", {{"unicode", 1}}},                   // case outside ASCII
      {"été", {{"unicode", 1}}},                    // only escaped, with case
      {"σοφια", {{"unicode", 1}}},                  // no byte of the word is sure
      {"straße", {{"folds", 2}}},                  // raw and escaped "ß"
      {"STRASSE", {{"folds", 2}}},                 // the same word folded
      {"grosse", {{"folds", 1}}},                  // only escaped
      {"273k", {{"folds", 1}}},                    // the Kelvin sign
      {"finder", {{"folds", 1}}},                  // the ligature
      {"quokka path/to", {{"folds", 1}}},          // "\u0051", "\/"
      {"\u03b7\u0342", {{"folds", 1}}},            // the mark that "ῆ" folds to, typed apart
      {"ix", {{"quotes", 1}, {"folds", 1}}},       // a ligature's folding starts the word ("ﬁx")
      {"chauf", {{"folds", 1}}},                   // one's folding ends it ("chauﬀeur")
      {"nowhere", {}},
  };
  for (const Way way : kWays) {
    for (const auto& c : cases) {
      EXPECT_EQ(counts(runSearchWay(way, targets, c.query, home.at("index"))), c.want)
          << c.query << ", " << nameOf(way);
    }
  }
}

// The snippet of a hit, made from the line the search found it on, as the
// model asks for it.
Snippet snippetOfHit(const std::vector<SearchTarget>& targets, const std::map<std::string, SearchHit>& hits,
                     const std::string& id, std::string_view query) {
  const auto target = std::find_if(targets.begin(), targets.end(),
                                   [&](const SearchTarget& t) { return t.sessionID == id; });
  const auto hit = hits.find(id);
  if (target == targets.end() || hit == hits.end()) {
    ADD_FAILURE() << "no hit in " << id;
    return {};
  }
  std::optional<Snippet> s = hitSnippet(target->filePath, hit->second.first, parseQuery(query));
  if (!s) {
    ADD_FAILURE() << "no snippet for " << id;
    return {};
  }
  return *s;
}

TEST_F(MadeStore, SnippetAroundTheFirstMatchIsOneHighlightedLine) {
  std::string before, after;
  for (int i = 0; i < 30; ++i) before += "lorem" + std::to_string(i) + " ";
  for (int i = 0; i < 30; ++i) after += " ipsum" + std::to_string(i);
  add("long", userLine("nothing here") + assistantLine({before + "the \x1b[31mRed\x1b[0m\tFLAG\nof" + after}) +
                  assistantLine({"second flag hit"}));
  add("short", userLine("a flag"));
  for (const Way way : kWays) {
    SCOPED_TRACE(nameOf(way));
    const auto hits = runSearchWay(way, targets, "flag", home.at("index"));
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits.at("long").hits, 2);
    const Snippet h = snippetOfHit(targets, hits, "long", "flag");
    ASSERT_GE(h.text.size(), 6u);
    EXPECT_EQ(h.text.substr(0, 3), "...");
    EXPECT_EQ(h.text.substr(h.text.size() - 3), "...");
    EXPECT_NE(h.text.find("the Red FLAG of ipsum0"), std::string::npos) << h.text;
    EXPECT_LT(h.text.size(), 150u);
    for (char c : h.text) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << h.text;
    ASSERT_EQ(h.highlights.size(), 1u);
    EXPECT_EQ(h.text.substr(h.highlights[0].begin, h.highlights[0].end - h.highlights[0].begin), "FLAG");
    const Snippet s = snippetOfHit(targets, hits, "short", "flag");
    EXPECT_EQ(s.text, "a flag");
    ASSERT_EQ(s.highlights.size(), 1u);
    EXPECT_EQ(s.highlights[0].begin, 2u);
  }
}

// Every way of searching tells the same line for the first hit, and that
// line is where the snippet comes from; a file written again since the
// search (the line no longer there) still gives the first hit as it now
// is, and a file without it any more, or gone, none.
TEST_F(MadeStore, SnippetComesFromTheFirstHitLineOrTheFileAsItIsNow) {
  const std::string head = userLine("nothing here") + toolResultLine("a beacon in tool output") +
                           R"({"type":"assistant","message":{"content":"the beacon, escaped"}})" "\n";
  add("first", head + userLine("beacon again"));
  add("moved", userLine("short beacon"));
  add("gone", userLine("a last beacon"));
  std::map<std::string, HitLine> lines;
  for (const Way way : kWays) {
    SCOPED_TRACE(nameOf(way));
    const auto hits = runSearchWay(way, targets, "beacon", home.at("index"));
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits.at("first").first.offset,
              userLine("nothing here").size() + toolResultLine("a beacon in tool output").size());
    EXPECT_EQ(hits.at("moved").first.offset, 0u);
    for (const auto& [id, h] : hits) {
      if (way == Way::Raw) {
        lines[id] = h.first;
      } else {
        EXPECT_EQ(h.first, lines[id]) << id;
      }
    }
    EXPECT_EQ(snippetOfHit(targets, hits, "first", "beacon").text, "the beacon, escaped");
  }
  const Query q = parseQuery("beacon");
  // Written again: the hit now lies further on than the line the search saw.
  writeFile(targets[1].filePath, userLine("a longer first line without it") + userLine("the moved beacon"));
  const std::optional<Snippet> moved = hitSnippet(targets[1].filePath, lines["moved"], q);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->text, "the moved beacon");
  writeFile(targets[2].filePath, userLine("nothing of it left"));
  EXPECT_FALSE(hitSnippet(targets[2].filePath, lines["gone"], q));
  fs::remove(targets[2].filePath);
  EXPECT_FALSE(hitSnippet(targets[2].filePath, lines["gone"], q));
  EXPECT_FALSE(hitSnippet(targets[0].filePath, lines["first"], Query{})) << "an empty query has no snippet";
}

TEST_F(MadeStore, MatchesAcrossBlocksAndAtTheEndOfLongFiles) {
  // Many reads' worth of tool output, then the message as the last line
  // without a line end; a message longer than several reads, its word at
  // the very end; a message longer than the line reader's own buffer; and a
  // line over the line limit, which is passed over for the lines after.
  constexpr std::size_t kBlock = 256 * 1024;
  std::string noise;
  while (noise.size() < 3 * kBlock) noise += toolResultLine(std::string(1000, 'x') + " needle");
  add("last", noise + R"({"type":"assistant","message":{"content":"the needle at last"}})");
  add("straddle", noise.substr(0, noise.size() / 3) + userLine(std::string(kBlock + 7, 'y') + " needle"));
  add("long", userLine(std::string(5 << 20, 'w') + " needle") + userLine("needle after"));
  add("huge", userLine(std::string(ContentSearch::kMaxLine + 1, 'z') + " needle") + userLine("needle after"));
  for (const Way way : kWays) {
    EXPECT_EQ(counts(runSearchWay(way, targets, "needle", home.at("index"), 1)),
              (std::map<std::string, std::int64_t>{{"last", 1}, {"straddle", 1}, {"long", 2}, {"huge", 1}}))
        << nameOf(way);
  }
}

// A lone surrogate escape and invalid UTF-8 read as U+FFFD: the message is
// found, its snippet shows the replacement character.
TEST_F(MadeStore, TextThatIsNotValidUnicodeIsFound) {
  add("surrogate", R"({"type":"user","timestamp":"2025-03-01T10:00:00Z","message":{"role":"user","content":"emoji cut \ud83d here"}})"
                   "\n" + assistantLine({"reply"}));
  add("bytes", "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"bad \xFF\xC3 bytes here\"}]}}\n");
  for (const Way way : kWays) {
    const auto hits = runSearchWay(way, targets, "here", home.at("index"));
    EXPECT_EQ(counts(hits), (std::map<std::string, std::int64_t>{{"surrogate", 1}, {"bytes", 1}})) << nameOf(way);
    if (hits.count("surrogate") == 0 || hits.count("bytes") == 0) continue;
    const std::string surrogate = snippetOfHit(targets, hits, "surrogate", "here").text;
    EXPECT_NE(surrogate.find("cut \xEF\xBF\xBD here"), std::string::npos) << surrogate;
    const std::string bytes = snippetOfHit(targets, hits, "bytes", "here").text;
    EXPECT_NE(bytes.find("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"), std::string::npos) << bytes;
  }
}

TEST_F(MadeStore, FilesThatCannotBeReadArePassedOver) {
  const std::string filler = userLine("apple pie") + toolResultLine(std::string(100000, 'q'));
  for (int i = 0; i < 200; ++i) add("f" + std::to_string(i), filler);
  targets.push_back({"missing", home.at("s/nope.jsonl")});
  fs::create_directories(home.at("s/dir.jsonl"));
  targets.push_back({"dir", home.at("s/dir.jsonl")});
  // Without an index, and with one made for every file before: a file gone
  // is passed over whatever its index says.
  for (const std::string& indexDir : {std::string(), home.at("index")}) {
    for (int i = 190; i < 200; ++i) writeFile(home.at("s/f" + std::to_string(i) + ".jsonl"), filler);
    if (!indexDir.empty()) {
      ASSERT_EQ(runSearch(targets, "apple", 2, indexDir).size(), 200u);
    }
    // Gone after the list was made. The search looks at a file only when a
    // worker comes to it, so removing them now is the same as removing them
    // while it runs, without racing a worker that reads an index quickly.
    for (int i = 190; i < 200; ++i) fs::remove(home.at("s/f" + std::to_string(i) + ".jsonl"));
    ContentSearch s(targets, parseQuery("apple"), 1, indexDir);
    std::map<std::string, std::int64_t> found;
    while (!s.progress().done) {
      s.waitForNews(std::chrono::milliseconds(200));
      for (const auto& h : s.takeHits()) found[h.sessionID] = h.hits;
    }
    for (const auto& h : s.takeHits()) found[h.sessionID] = h.hits;
    const SearchProgress p = s.progress();
    EXPECT_EQ(p.searched, static_cast<std::int64_t>(targets.size()));
    EXPECT_EQ(p.total, p.searched);
    EXPECT_EQ(found.size(), 190u) << indexDir;
    EXPECT_EQ(found.count("f189"), 1u);
    EXPECT_EQ(found.count("f190"), 0u);
  }
}

#if defined(__linux__)
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}
#endif

TEST_F(MadeStore, CancelStopsAndJoinsTheWorkers) {
  const std::string big = [] {
    std::string s;
    while (s.size() < 2 * 1024 * 1024) s += userLine(std::string(4000, 'w') + " kiwi");
    return s;
  }();
  for (int i = 0; i < 100; ++i) add("b" + std::to_string(i), big);
#if defined(__linux__)
  const std::size_t before = threadCount();
#endif
  {
    ContentSearch s(targets, parseQuery("kiwi"), 2);
    while (s.progress().searched == 0) s.waitForNews(std::chrono::milliseconds(100));
    s.cancel();
    const SearchProgress p = s.progress();
    EXPECT_TRUE(p.done);
    EXPECT_TRUE(p.cancelled);
    EXPECT_LT(p.searched, p.total);
#if defined(__linux__)
    EXPECT_EQ(threadCount(), before);
#endif
    // Nothing moves after cancel returned.
    const std::int64_t searched = p.searched;
    s.takeHits();
    EXPECT_FALSE(s.waitForNews(std::chrono::milliseconds(50)) && s.progress().searched != searched);
    EXPECT_TRUE(s.takeHits().empty());
  }
  {
    ContentSearch dropped(targets, parseQuery("kiwi"), 2);  // the destructor cancels
  }
#if defined(__linux__)
  EXPECT_EQ(threadCount(), before);
#endif
}

// Many files without hits, each done in a few microseconds, for a fifth of
// a second: the reader hears of the progress about once per interval while
// they go on (the files' own news, always just told, never holds it back),
// never once per file.
TEST(FilePool, ProgressIsToldOncePerIntervalWhileItGoesOn) {
  using Clock = std::chrono::steady_clock;
  constexpr int kFiles = 20000;
  FilePool pool(kFiles);
  const auto t0 = Clock::now();
  pool.start(1, []() -> FilePool::PerFile {
    return [](std::size_t) {
      const auto until = Clock::now() + std::chrono::microseconds(10);
      while (Clock::now() < until) {
      }
      return true;
    };
  });
  int wakes = 0;
  while (!pool.progress().done) {
    ASSERT_TRUE(pool.waitForNews(std::chrono::seconds(20)));
    ++wakes;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a busy reader
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_EQ(pool.progress().searched, kFiles);
  ASSERT_GE(ms, kFiles / 100);
  EXPECT_GE(wakes, ms / FilePool::kNewsInterval.count() / 2) << ms << " ms: progress held back";
  EXPECT_LE(wakes, ms / FilePool::kNewsInterval.count() + 3) << ms << " ms";
}

TEST_F(MadeStore, ProgressReachesTheTotal) {
  for (int i = 0; i < 37; ++i) add("p" + std::to_string(i), userLine(i % 3 == 0 ? "match me" : "other"));
  for (int threads : {1, 3, 8}) {
    const auto hits = runSearch(targets, "MATCH", threads);
    EXPECT_EQ(hits.size(), 13u) << threads;
  }
  ContentSearch none(std::vector<SearchTarget>{}, parseQuery("x"), 4);
  while (!none.progress().done) none.waitForNews(std::chrono::milliseconds(100));
  EXPECT_EQ(none.progress().total, 0);
  EXPECT_EQ(runSearch(targets, "   ").size(), 0u);  // an empty query matches nothing
}

TEST_F(MadeStore, ManySmallFilesWakeTheReaderAFewTimesAndTheFirstHitAndTheEndAtOnce) {
  for (int i = 0; i < 3000; ++i) add("w" + std::to_string(i), userLine(i == 0 ? "needle here" : "hay"));
  using Clock = std::chrono::steady_clock;
  // A reader that asks again at once, and one busy for a while after each
  // report (as the screen is, drawing it): news that came meanwhile is no
  // reason to return at once unless it is urgent.
  for (const auto busy : {std::chrono::milliseconds(0), std::chrono::milliseconds(2)}) {
    SCOPED_TRACE(busy.count());
    const auto t0 = Clock::now();
    ContentSearch s(targets, parseQuery("needle"), 2);
    int wakes = 0;
    bool hit = false;
    // A long timeout: every return before it is a wake-up by the search.
    while (!s.progress().done) {
      ASSERT_TRUE(s.waitForNews(std::chrono::seconds(20)));
      ++wakes;
      hit = hit || !s.takeHits().empty();
      std::this_thread::sleep_for(busy);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_TRUE(hit);
    EXPECT_EQ(s.progress().searched, 3000);
    // One per file would be 3,000, one per turn of the busy reader hundreds.
    // Paced: the first news, one per interval, the first hit and the end.
    EXPECT_LE(wakes, ms / ContentSearch::kNewsInterval.count() + 4) << ms << " ms";
  }
}

// The texts of every user and assistant message of each session, folded,
// found by decoding every line of every file: the oracle the search is
// checked against. Decoded once, matched for each query.
using DecodedTexts = std::vector<std::pair<std::string, std::vector<std::string>>>;

DecodedTexts decodeAll(const std::vector<SearchTarget>& targets) {
  DecodedTexts out;
  for (const auto& t : targets) {
    auto& texts = out.emplace_back(t.sessionID, std::vector<std::string>{}).second;
    std::ifstream in(t.filePath, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      for (const Entry& e : decodeLine(line).entries) {
        if (e.kind == EntryKind::User || e.kind == EntryKind::Assistant) texts.push_back(foldCase(e.text));
      }
    }
  }
  return out;
}

// Messages that hold every word of `query`, by session.
std::map<std::string, std::int64_t> decodedCounts(const DecodedTexts& decoded, const Query& query) {
  std::map<std::string, std::int64_t> want;
  for (const auto& [id, texts] : decoded) {
    const auto n = std::count_if(texts.begin(), texts.end(),
                                 [&](const std::string& t) { return matchesFolded(t, query); });
    if (n > 0) want[id] = n;
  }
  return want;
}

// Lines that are odd as JSON or as records, after a first hit (the search
// counts later lines from their raw bytes where it can): the same counts as
// decoding every line.
TEST_F(MadeStore, OddLinesCountAsDecoded) {
  const std::string first = userLine("alpha n ok \"ok\" 登录 error beta nope k ss command 00e9 u006e café");
  const std::string odd[] = {
      R"({"type":"user","message":{"content":"alpha error"})",  // cut short
      R"({"type":"user","message":{"content":"alpha"}} x)",     // trailing bytes
      R"({"type":"user","message":{"content":"alpha"},"message":{"content":"beta"}})",
      R"({"type":"user","message":{"content":"alpha","content":[{"type":"text","text":"beta"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"alpha","type":"image"}]}})",
      R"({"type":"assistant","message":{"content":[{"text":"beta ok","type":"text"},{"type":"text","text":7}]}})",
      R"({"type":"user","isMeta":true,"message":{"content":"alpha meta"}})",
      R"({"type":"user","isMeta":false,"message":{"content":"alpha not meta"}})",
      R"({"type":"user","isCompactSummary":true,"message":{"content":"alpha compact"}})",
      R"({"type":"user","message":{"content":"line\nnext \\n \u006eope \u004b caf\u00e9"}})",
      R"({"type":"assistant","message":{"content":"a plain start, then caf\u00e9 \u006eope"}})",
      R"({"type":"user","message":{"content":"<command-name>alpha</command-name>"}})",
      R"({"type":"user","message":{"content":"\u003ccommand alpha"}})",
      R"({"type":"user","message":{"content":[{"type":"text","text":"Base directory alpha"}]}})",
      R"({"type":"user","message":{"content":"alpha \ud83d\ude00 ok"}})",
      R"({"type":"user","message":{"con\u0074ent":"alpha escaped key"}})",
      R"({"type":"user","n":01,"message":{"content":"alpha bad number"}})",
      R"({"type":"user","n":[-0.5e+3,true,null,{"a":[[]]}],"message":{"content":"alpha good number"}})",
      "{\"type\":\"user\",\"message\":{\"content\":\"alpha \xff bad utf-8\"}}",
      "{\"type\":\"user\",\"message\":{\"content\":\"alpha \x01 raw control\"}}",
      "\xEF\xBB\xBF" R"({"type":"user","message":{"content":"alpha after a byte order mark"}})",
      // A hit in the text, the fault elsewhere in the line.
      "{\"type\":\"user\",\"message\":{\"content\":\"alpha\"},\"toolUseResult\":\"\xff\"}",
      "{\"type\":\"user\",\"message\":{\"content\":\"alpha\"},\"toolUseResult\":\"a\tb\"}",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"alpha"},{"type":"tool_use","input":"\q"}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"alpha \ud800"}]}})",
      // Strings that end in escaped backslashes or hold escaped quotes.
      R"({"type":"user","t":"a\\","message":{"content":"alpha ends \\"}})",
      R"({"type":"user","t":"a\"","message":{"content":"alpha \"quoted\" \\\"ok\\\""}})",
      R"({"type":"user","message":{"content":"alpha"},"t":"x\\\"y\\","message":{"content":"beta"}})",
      // Escapes near the start of a user's text, where a wrapper's mark is.
      R"({"type":"user","message":{"content":"<comm\u0061nd alpha"}})",
      R"({"type":"user","message":{"content":"he said \"alpha\""}})",
      R"({"type":"user","message":{"content":"<b>\n alpha"}})",
      R"({"type":"user","message":{"content":[{"type":"text","text":"Base\u0020directory alpha"}]}})",
      userLine("STRA\u00dfE 273\u212a alpha"),
      toolResultLine("alpha beta ok command"),
      assistantLine({"alpha", "ALPHA beta", "\"ok\" 登录 ERROR", "登录 error"}),
  };
  for (std::size_t i = 0; i < std::size(odd); ++i) add("odd" + std::to_string(i), first + odd[i] + "\n");
  const char* queries[] = {"alpha", "n", "ok", "\"ok\"", "登录 error", "\\n", "nnext", "nope",
                           "beta", "k", "ss", "command", "alpha meta", "number", "mark", "utf-8",
                           "00e9", "u006e", "café"};
  const DecodedTexts decoded = decodeAll(targets);
  for (const char* q : queries) {
    const auto want = decodedCounts(decoded, parseQuery(q));
    for (const Way way : kWays) {
      EXPECT_EQ(counts(runSearchWay(way, targets, q, home.at("index"))), want) << q << ", " << nameOf(way);
    }
  }
}

// On the real session files the byte prefilter finds exactly what decoding
// every line finds.
TEST(RealSessionsSearch, SameAsDecodingEveryLine) {
  const fs::path dir = fs::path(KORVEL_FIXTURES_DIR) / "real-sessions";
  std::vector<SearchTarget> targets;
  for (const auto& f : fs::directory_iterator(dir)) {
    if (f.path().extension() == ".jsonl") targets.push_back({f.path().stem().string(), f.path().string()});
  }
  ASSERT_EQ(targets.size(), 27u);
  const char* queries[] = {"the",   "TODO app", "hook",  "\"type\"", "summary", "Bash",
                           "\\n",   "—",        "✅",    "error",    "claude code", "README.md",
                           "ls -la", "isMeta", "toolu", "json"};
  TempHome home;
  const DecodedTexts decoded = decodeAll(targets);
  for (const char* q : queries) {
    const auto want = decodedCounts(decoded, parseQuery(q));
    for (const Way way : kWays) {
      EXPECT_EQ(counts(runSearchWay(way, targets, q, home.at("index"))), want) << q << ", " << nameOf(way);
    }
  }
}

// Words found only in tool output of the real files are not found at all.
TEST(RealSessionsSearch, ToolOutputNeverMatches) {
  const fs::path dir = fs::path(KORVEL_FIXTURES_DIR) / "real-sessions";
  std::vector<SearchTarget> targets;
  for (const auto& f : fs::directory_iterator(dir)) {
    if (f.path().extension() == ".jsonl") targets.push_back({f.path().stem().string(), f.path().string()});
  }
  // Both occur in tool results of these files (checked with grep) and
  // nowhere in a message.
  TempHome home;
  for (const Way way : kWays) {
    EXPECT_TRUE(runSearchWay(way, targets, "carol/research-beads", home.at("index")).empty())
        << nameOf(way);
    EXPECT_TRUE(runSearchWay(way, targets, "toolu_01VmaERAwhb19LGUwu9GenaK", home.at("index")).empty())
        << nameOf(way);
  }
}

// The index of a file is read while the file keeps its identity: an index
// that says more than the file (two texts on a line that holds one) is
// believed, and any change to the file makes the search read the file again.
TEST_F(MadeStore, IndexIsReadWhileTheFileIsUnchangedAndMadeAgainAfterAChange) {
  const std::string dir = home.at("index");
  const std::string line = userLine("apple pie");
  add("a", line + toolResultLine("apple output"));
  const std::string path = targets[0].filePath;
  const std::string indexFile = platform::joinPath(dir, textIndexFileName(path));

  // Writes an index of `path` as it is now that counts its first line twice.
  const auto plant = [&](std::string_view folding) {
    platform::FileIdentity id;
    ASSERT_FALSE(platform::fileIdentity(path, id));
    TextIndexWriter w;
    w.start({path, id, folding});
    const auto lineBytes = static_cast<std::uint32_t>(line.size() - 1);
    w.add(0, lineBytes, "apple pie");
    w.add(0, lineBytes, "apple pie");
    ASSERT_FALSE(platform::writeFileAtomic(indexFile, w.finish()));
  };
  EXPECT_EQ(counts(runSearch(targets, "apple", 1, dir)),
            (std::map<std::string, std::int64_t>{{"a", 1}}));
  ASSERT_TRUE(fs::exists(indexFile));
  plant(foldingVersion());
  EXPECT_EQ(counts(runSearch(targets, "apple", 1, dir)),
            (std::map<std::string, std::int64_t>{{"a", 2}}));

  struct Change {
    const char* what;
    std::function<void()> make;
    std::int64_t want;  // hits of "apple" afterwards
  } changes[] = {
      {"a line added", [&] { writeFile(path, line + userLine("pear")); }, 1},
      {"the same size, other bytes, another time",
       [&] {
         writeFile(path, userLine("apple tea"));
         fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
       },
       1},
      {"another file renamed over it",
       [&] {
         writeFile(path + ".new", line);
         fs::rename(path + ".new", path);
       },
       1},
      {"folded by another version of Unicode", [&] { plant("0.0.1"); }, 1},
  };
  for (const auto& c : changes) {
    writeFile(path, line);
    plant(foldingVersion());
    c.make();
    const auto got = counts(runSearch(targets, "apple", 1, dir));
    EXPECT_EQ(got.count("a") ? got.at("a") : 0, c.want) << c.what;
    // Made again from the file: the next search, through it, agrees.
    const auto again = counts(runSearch(targets, "apple", 1, dir));
    EXPECT_EQ(again.count("a") ? again.at("a") : 0, c.want) << c.what;
  }
}

// A session with more text than an index may hold is read at every search,
// and the index it had while it was smaller is removed.
TEST_F(MadeStore, ASessionTooBigToIndexIsReadAndItsOldIndexRemoved) {
  const std::string dir = home.at("index");
  add("big", userLine("a needle"));
  const std::string path = targets[0].filePath;
  const std::string indexFile = platform::joinPath(dir, textIndexFileName(path));
  EXPECT_EQ(counts(runSearch(targets, "needle", 1, dir)), (std::map<std::string, std::int64_t>{{"big", 1}}));
  ASSERT_TRUE(fs::exists(indexFile));
  const std::string megabyte = std::string(1 << 20, 'x') + " needle";
  std::string big;
  const std::int64_t lines = ContentSearch::kMaxIndexFile / (1 << 20) + 2;
  for (std::int64_t i = 0; i < lines; ++i) big += userLine(megabyte);
  writeFile(path, big);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(counts(runSearch(targets, "needle", 1, dir)),
              (std::map<std::string, std::int64_t>{{"big", lines}}))
        << round;
    EXPECT_FALSE(fs::exists(indexFile)) << round;
  }
}

// An index file that is cut short, foreign or not one at all is made again
// from the session file, and searches find what the file says.
TEST_F(MadeStore, BrokenIndexFilesAreMadeAgain) {
  const std::string dir = home.at("index");
  add("a", userLine("apple pie") + assistantLine({"an apple a day"}));
  add("b", userLine("banana"));
  const std::string fileA = platform::joinPath(dir, textIndexFileName(targets[0].filePath));
  const std::string fileB = platform::joinPath(dir, textIndexFileName(targets[1].filePath));
  const std::map<std::string, std::int64_t> want{{"a", 2}};
  EXPECT_EQ(counts(runSearch(targets, "apple", 1, dir)), want);
  std::string good;
  ASSERT_FALSE(platform::readFile(fileA, good));

  // A refresh looks only at an index's head and end, so
  // texts broken between them are left to the next search.
  std::string countBroken = good;
  countBroken[countBroken.size() - kTextIndexEnd.size() - 1] = '\x7f';  // the count's top byte
  // The index written again with one value of its first text changed:
  // the head and the end stay right, so only reading the texts can tell.
  const auto withFirstText = [&](std::uint64_t offset, std::uint32_t lineBytes) {
    TextIndexSource source;
    std::vector<IndexedText> texts;
    EXPECT_TRUE(readTextIndex(good, source, texts));
    TextIndexWriter w;
    w.start(source);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i == 0) {
        w.add(offset, lineBytes, texts[i].folded);
      } else {
        w.add(texts[i].lineOffset, texts[i].lineBytes, texts[i].folded);
      }
    }
    return std::string(w.finish());
  };
  const auto fileSize = static_cast<std::uint64_t>(fs::file_size(targets[0].filePath));
  struct Damage {
    const char* what;
    bool refreshSees;
    std::function<void()> make;
  } damages[] = {
      {"empty", true, [&] { writeFile(fileA, ""); }},
      {"cut short", true, [&] { writeFile(fileA, good.substr(0, good.size() - 7)); }},
      {"garbage", true, [&] { writeFile(fileA, std::string(good.size(), '\xa5')); }},
      {"another file's index", true,
       [&] {
         std::string other;
         ASSERT_FALSE(platform::readFile(fileB, other));
         writeFile(fileA, other);
       }},
      {"a count beyond the texts", false, [&] { writeFile(fileA, countBroken); }},
      {"a directory", true,
       [&] {
         fs::remove(fileA);
         fs::create_directory(fileA);
       }},
      // Lengths that would have the search hold gigabytes, or read past
      // the file: the search reads the session file instead.
      {"a line of 4 GB", false, [&] { writeFile(fileA, withFirstText(0, 0xFFFFFFF0u)); }},
      {"a line longer than any line read", false,
       [&] { writeFile(fileA, withFirstText(0, static_cast<std::uint32_t>(BlockReader::kMaxLine + 1))); }},
      {"a line running past the file's end", false,
       [&] { writeFile(fileA, withFirstText(fileSize - 2, 10)); }},
      {"an offset far past the file's end", false,
       [&] { writeFile(fileA, withFirstText(std::uint64_t{1} << 62, 5)); }},
      // Larger than any index korvel writes (sparse: nothing is stored).
      {"larger than any index", true,
       [&] {
         writeFile(fileA, good);
         fs::resize_file(fileA, kMaxIndexFileBytes + 1);
       }},
  };
  const auto indexA = [&] {
    std::string bytes;
    if (fs::is_regular_file(fileA)) {
      EXPECT_FALSE(platform::readFile(fileA, bytes));
    }
    return bytes;
  };
  for (const auto& d : damages) {
    fs::remove_all(fileA);
    ASSERT_FALSE(platform::writeFileAtomic(fileA, good));
    d.make();
    const std::string damaged = indexA();
    runRefresh(targets, dir);
    if (fs::is_regular_file(fileA)) {
      EXPECT_EQ(indexA(), d.refreshSees ? good : damaged) << d.what;
    }
    EXPECT_EQ(counts(runSearch(targets, "apple", 1, dir)), want) << d.what;
    if (fs::is_regular_file(fileA)) {
      EXPECT_EQ(indexA(), good) << d.what << ": made again";
    }
  }

  // A first text said to lie on another line of the file (one that fits
  // it): the search counts from the index without reading the session
  // file, and the snippet, read from that line, finds the hit is not there
  // and takes it from the file as it is.
  writeFile(fileA, withFirstText(0, 3));
  const auto hits = runSearch(targets, "apple", 1, dir);
  EXPECT_EQ(counts(hits), want);
  ASSERT_EQ(hits.count("a"), 1u);
  EXPECT_EQ(hits.at("a").first, (HitLine{0, 3}));
  EXPECT_EQ(snippetOfHit(targets, hits, "a", "apple").text, "apple pie");
}

// The refresh removes them once it has been through every session; a
// search leaves them be.
TEST_F(MadeStore, IndexFilesOfGoneSessionsAreRemovedByTheRefresh) {
  const std::string dir = home.at("index");
  add("a", userLine("apple"));
  add("b", userLine("apple"));
  EXPECT_EQ(runSearch(targets, "apple", 2, dir).size(), 2u);
  const std::string fileB = platform::joinPath(dir, textIndexFileName(targets[1].filePath));
  ASSERT_TRUE(fs::exists(fileB));
  writeFile(platform::joinPath(dir, "notes.txt"), "not korvel's");
  targets.pop_back();  // "b" is no longer in the store
  EXPECT_EQ(runSearch(targets, "apple", 2, dir).size(), 1u);
  EXPECT_TRUE(fs::exists(fileB));
  runRefresh(targets, dir);
  EXPECT_FALSE(fs::exists(fileB));
  EXPECT_TRUE(fs::exists(platform::joinPath(dir, textIndexFileName(targets[0].filePath))));
  EXPECT_TRUE(fs::exists(platform::joinPath(dir, "notes.txt")));
}

// Where the index cannot be kept, the files are read.
TEST_F(MadeStore, WithoutAPlaceForTheIndexTheFilesAreRead) {
  add("a", userLine("apple") + userLine("apple"));
  writeFile(home.at("blocked"), "a file where the directory would be");
  for (const std::string& dir : {home.at("blocked"), home.at("blocked/index")}) {
    EXPECT_EQ(counts(runSearch(targets, "apple", 1, dir)),
              (std::map<std::string, std::int64_t>{{"a", 2}}))
        << dir;
  }
}

#if !defined(_WIN32)
TEST_F(MadeStore, OnlyTheOwnerMayReadTheIndex) {
  const std::string dir = home.at("index");
  add("a", userLine("apple"));
  EXPECT_EQ(runSearch(targets, "apple", 1, dir).size(), 1u);
  unsigned mode = 0;
  ASSERT_FALSE(platform::fileMode(dir, mode));
  EXPECT_EQ(mode & 0777, 0700u);
  ASSERT_FALSE(
      platform::fileMode(platform::joinPath(dir, textIndexFileName(targets[0].filePath)), mode));
  EXPECT_EQ(mode & 0777, 0600u);
}
#endif

// The refresh reads only the files whose index is not current, making
// their index.
TEST_F(MadeStore, TheRefreshBringsTheIndexUpToDate) {
  const std::string dir = home.at("index");
  add("a", userLine("apple pie"));
  add("b", userLine("banana split") + assistantLine({"an apple"}));
  const auto refresh = [&] { runRefresh(targets, dir); };
  refresh();
  for (const SearchTarget& t : targets) {
    std::string bytes;
    ASSERT_FALSE(platform::readFile(platform::joinPath(dir, textIndexFileName(t.filePath)), bytes));
    TextIndexSource source;
    std::vector<IndexedText> texts;
    ASSERT_TRUE(readTextIndex(bytes, source, texts)) << t.sessionID;
    platform::FileIdentity id;
    ASSERT_FALSE(platform::fileIdentity(t.filePath, id));
    EXPECT_EQ(source.identity, id);
    EXPECT_EQ(texts.size(), t.sessionID == "a" ? 1u : 2u);
  }
  // A current index is left as it is; a stale one is made again.
  const std::string fileA = platform::joinPath(dir, textIndexFileName(targets[0].filePath));
  const std::string fileB = platform::joinPath(dir, textIndexFileName(targets[1].filePath));
  const auto stamp = fs::last_write_time(fileA);
  writeFile(targets[1].filePath, userLine("cherry"));
  fs::last_write_time(fileA, stamp - std::chrono::hours(1));
  refresh();
  EXPECT_EQ(fs::last_write_time(fileA), stamp - std::chrono::hours(1));
  std::string bytes;
  ASSERT_FALSE(platform::readFile(fileB, bytes));
  TextIndexSource source;
  std::vector<IndexedText> texts;
  ASSERT_TRUE(readTextIndex(bytes, source, texts));
  platform::FileIdentity id;
  ASSERT_FALSE(platform::fileIdentity(targets[1].filePath, id));
  EXPECT_EQ(source.identity, id);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].folded, "cherry");
  EXPECT_EQ(counts(runSearch(targets, "cherry", 1, dir)), (std::map<std::string, std::int64_t>{{"b", 1}}));
  EXPECT_EQ(counts(runSearch(targets, "apple", 1, dir)), (std::map<std::string, std::int64_t>{{"a", 1}}));
}

}  // namespace
}  // namespace korvel::history
