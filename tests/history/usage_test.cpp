// The tokens a session's replies used: counted by the index refresh from
// whole files (a reply once, with its final figures), kept in the facts
// file, sub-agents' transcripts counted for their session; the real session
// files against an independent count (derive_real_usage.py).
#include "history/usage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "history/json_skim.h"
#include "history/reply_skim.h"
#include "history/scanner.h"
#include "history/search.h"
#include "history/session_facts.h"
#include "platform/fs.h"
#include "support/temp_home.h"

namespace korvel::history {
namespace {

namespace fs = std::filesystem;
using korvel::testing::TempHome;
using korvel::testing::writeFile;

struct Expected {
  const char* file;
  std::int64_t input, output, cacheWrite5m, cacheWrite1h, cacheRead;
  bool uncounted;
};
const Expected kReal[] = {
#include "real_sessions_usage_expected.inc"
};

std::string realDir() { return std::string(KORVEL_FIXTURES_DIR) + "/real-sessions"; }

TokenCounts countsOf(const Expected& e) {
  return {e.input, e.output, e.cacheWrite5m, e.cacheWrite1h, e.cacheRead};
}

FileUsage usageOf(const std::string& text) {
  TempHome home;
  const std::string path = home.at("s.jsonl");
  writeFile(path, text);
  FileUsage u;
  EXPECT_TRUE(countFileUsage(path, u));
  return u;
}

std::map<std::string, FoundFacts> refresh(const std::vector<SearchTarget>& targets, const std::string& dir) {
  IndexRefresh r(targets, dir);
  std::map<std::string, FoundFacts> out;
  for (;;) {
    const bool done = r.progress().done;
    for (auto& f : r.takeFacts()) out[f.sessionID] = std::move(f);
    if (done) return out;
    r.waitForNews(std::chrono::milliseconds(100));
  }
}

TEST(Usage, EveryRealFileCountsAsTheIndependentCount) {
  TokenCounts all;
  for (const Expected& e : kReal) {
    FileUsage u;
    ASSERT_TRUE(countFileUsage(realDir() + "/" + e.file, u)) << e.file;
    EXPECT_EQ(u.total(), countsOf(e)) << e.file;
    EXPECT_EQ(u.uncounted, e.uncounted) << e.file;
    all += u.total();
  }
  // Each reply once, with its final figures: neither every record (436,229)
  // nor each reply's first (156,257).
  EXPECT_EQ(all.output, 218153);
}

// The refresh reads an assistant record's usage in the same pass as its
// texts for the index: the same counts as the file counted alone.
TEST(Usage, TheRefreshCountsEveryRealFileAsTheIndependentCount) {
  TempHome home;
  std::vector<SearchTarget> targets;
  for (const Expected& e : kReal) targets.push_back({e.file, realDir() + "/" + e.file});
  const auto got = refresh(targets, home.at("index"));
  TokenCounts all;
  for (const Expected& e : kReal) {
    ASSERT_EQ(got.count(e.file), 1u) << e.file;
    const FileUsage& u = got.at(e.file).facts.usage;
    EXPECT_EQ(u.total(), countsOf(e)) << e.file;
    EXPECT_EQ(u.uncounted, e.uncounted) << e.file;
    all += u.total();
  }
  EXPECT_EQ(all.output, 218153);
}

// One assistant record: its usage object, and the ids that make it a reply.
std::string reply(const std::string& usage, const std::string& id = "msg_1", const std::string& request = "req_1",
                  const std::string& model = "claude-sonnet-4-5-20250929",
                  const std::string& time = "2025-03-04T05:06:07Z") {
  std::string line = R"({"type":"assistant","sessionId":"s1","timestamp":")" + time + R"(","message":{"model":")" +
                     model + R"(",)";
  if (!id.empty()) line += R"("id":")" + id + R"(",)";
  line += R"("type":"message","role":"assistant","content":[{"type":"tool_use","id":"toolu_9","name":"Bash",)"
          R"("input":{"usage":{"input_tokens":999999}}}],"usage":)" +
          usage + "}";
  if (!request.empty()) line += R"(,"requestId":")" + request + "\"";
  return line + "}\n";
}

TEST(Usage, ARepliesRecordsCountOnceWithTheirLargestFigures) {
  struct Case {
    const char* what;
    std::string text;
    TokenCounts want;
  } cases[] = {
      {"streamed: the last record has the final output",
       reply(R"({"input_tokens":10,"output_tokens":1,"cache_read_input_tokens":100})") +
           reply(R"({"input_tokens":10,"output_tokens":40,"cache_read_input_tokens":100})"),
       {10, 40, 0, 0, 100}},
      {"a later record with a smaller figure does not lower it",
       reply(R"({"input_tokens":10,"output_tokens":40})") + reply(R"({"input_tokens":10,"output_tokens":3})"),
       {10, 40, 0, 0, 0}},
      {"two replies of one request", reply(R"({"output_tokens":5})", "msg_1") + reply(R"({"output_tokens":7})", "msg_2"),
       {0, 12, 0, 0, 0}},
      {"without a request id, each record on its own",
       reply(R"({"output_tokens":5})", "msg_1", "") + reply(R"({"output_tokens":5})", "msg_1", ""), {0, 10, 0, 0, 0}},
      {"without a message id, each record on its own",
       reply(R"({"output_tokens":5})", "", "req_1") + reply(R"({"output_tokens":5})", "", "req_1"), {0, 10, 0, 0, 0}},
      {"cache writes split by their cache",
       reply(R"({"cache_creation_input_tokens":300,"cache_creation":{"ephemeral_5m_input_tokens":100,"ephemeral_1h_input_tokens":200}})"),
       {0, 0, 100, 200, 0}},
      {"cache writes not split are 5-minute ones", reply(R"({"cache_creation_input_tokens":300})"), {0, 0, 300, 0, 0}},
      {"a synthetic reply is passed over",
       reply(R"({"output_tokens":5})", "msg_1", "req_1", "<synthetic>") + reply(R"({"output_tokens":2})", "msg_2"),
       {0, 2, 0, 0, 0}},
      {"a usage of another shape is passed over",
       reply(R"({"tokens":5})") + reply(R"([1,2])", "msg_2") + reply(R"({"output_tokens":2})", "msg_3"),
       {0, 2, 0, 0, 0}},
      {"a user record with a usage is not a reply",
       R"({"type":"user","message":{"role":"user","content":"x","usage":{"output_tokens":5}}})" "\n", {}},
  };
  for (const Case& c : cases) {
    const FileUsage u = usageOf(c.text);
    EXPECT_EQ(u.total(), c.want) << c.what;
    EXPECT_FALSE(u.uncounted) << c.what;
  }
}

TEST(Usage, ValuesThatAreNoWholeNumberLeaveTheirRecordOutAndSaySo) {
  for (const char* usage : {R"({"input_tokens":1.5,"output_tokens":4})", R"({"input_tokens":"12","output_tokens":4})",
                            R"({"input_tokens":-3,"output_tokens":4})", R"({"output_tokens":1e400})",
                            R"({"output_tokens":99999999999999999999})",
                            R"({"output_tokens":4,"cache_creation":{"ephemeral_1h_input_tokens":true}})"}) {
    const FileUsage u = usageOf(reply(usage) + reply(R"({"output_tokens":7})", "msg_2"));
    EXPECT_EQ(u.total(), (TokenCounts{0, 7, 0, 0, 0})) << usage;
    EXPECT_TRUE(u.uncounted) << usage;
  }
}

TEST(Usage, RepliesAreBucketedByHourAndModel) {
  const FileUsage u = usageOf(
      reply(R"({"output_tokens":1})", "a", "r", "claude-opus-4-5", "2025-03-04T05:06:07Z") +
      reply(R"({"output_tokens":2})", "b", "r", "claude-opus-4-5", "2025-03-04T05:59:59.9Z") +
      reply(R"({"output_tokens":4})", "c", "r", "claude-haiku-4-5", "2025-03-04T05:30:00Z") +
      reply(R"({"output_tokens":8})", "d", "r", "claude-opus-4-5", "2025-03-04T06:00:00Z") +
      // No timestamp: an hour of its own.
      R"({"type":"assistant","message":{"model":"claude-opus-4-5","id":"e","content":[],"usage":{"output_tokens":16}}})"
      "\n");
  const std::int64_t h = 1741064767 / 3600;  // 2025-03-04T05:06:07Z
  const std::vector<UsageBucket> want = {
      {kNoHour, "claude-opus-4-5", {0, 16, 0, 0, 0}},
      {h, "claude-haiku-4-5", {0, 4, 0, 0, 0}},
      {h, "claude-opus-4-5", {0, 3, 0, 0, 0}},
      {h + 1, "claude-opus-4-5", {0, 8, 0, 0, 0}},
  };
  EXPECT_EQ(u.buckets, want);
  EXPECT_EQ(u.sessionId, "s1");
}

// The refresh counts the tokens of the files it reads whole, and of each
// session's sub-agent transcripts, keeps them in the facts file and reads a
// file again only once it changed.
TEST(Usage, TheRefreshCountsSessionsWithTheirSubagents) {
  TempHome home;
  const std::string dir = home.at("index");
  const std::string main = home.at("p/ef958aa1-0e93-49f0-bb71-150f63befcd1.jsonl");
  const std::string sub = home.at("p/ef958aa1-0e93-49f0-bb71-150f63befcd1/subagents/agent-a52886dc180afb356.jsonl");
  fs::create_directories(fs::path(sub).parent_path());
  fs::copy_file(realDir() + "/ef958aa1-0e93-49f0-bb71-150f63befcd1.jsonl", main);
  fs::copy_file(realDir() + "/agent-a52886dc180afb356.jsonl", sub);
  // Not a transcript: passed over.
  writeFile(fs::path(sub).parent_path().string() + "/notes.txt", reply(R"({"output_tokens":5})"));
  const Expected* own = nullptr;
  const Expected* part = nullptr;
  for (const Expected& e : kReal) {
    if (std::string(e.file) == "ef958aa1-0e93-49f0-bb71-150f63befcd1.jsonl") own = &e;
    if (std::string(e.file) == "agent-a52886dc180afb356.jsonl") part = &e;
  }
  ASSERT_TRUE(own && part);
  const std::vector<SearchTarget> targets = {{"ef958aa1", main}};

  auto got = refresh(targets, dir);
  ASSERT_EQ(got.count("ef958aa1"), 1u);
  EXPECT_EQ(got["ef958aa1"].facts.usage.total(), countsOf(*own));
  ASSERT_EQ(got["ef958aa1"].subagents.size(), 1u);
  EXPECT_EQ(got["ef958aa1"].subagents[0].total(), countsOf(*part));

  // Kept, for both files, and taken from the facts file while they are as
  // they were (here made to say something else).
  FactsMap kept = loadSessionFacts(dir);
  ASSERT_EQ(kept.count(main), 1u);
  ASSERT_EQ(kept.count(sub), 1u);
  EXPECT_EQ(kept[main].facts.usage, got["ef958aa1"].facts.usage);
  kept[sub].facts.usage.buckets.at(0).tokens.output += 1000;
  saveSessionFacts(dir, kept);
  got = refresh(targets, dir);
  EXPECT_EQ(got["ef958aa1"].subagents.at(0).total().output, part->output + 1000);

  // A changed transcript is read again; a new one is found.
  writeFile(sub, reply(R"({"output_tokens":5})"));
  writeFile(fs::path(sub).parent_path().string() + "/agent-b.jsonl", reply(R"({"output_tokens":6})"));
  got = refresh(targets, dir);
  ASSERT_EQ(got["ef958aa1"].subagents.size(), 2u);
  EXPECT_EQ(got["ef958aa1"].subagents[0].total().output + got["ef958aa1"].subagents[1].total().output, 11);

  // Without usage counting the sub-agents are not read.
  IndexRefresh off(targets, home.at("index2"), {.countUsage = false});
  while (!off.progress().done) off.waitForNews(std::chrono::milliseconds(100));
  const auto offFacts = off.takeFacts();
  ASSERT_EQ(offFacts.size(), 1u);
  EXPECT_TRUE(offFacts[0].subagents.empty());
  EXPECT_TRUE(offFacts[0].facts.usage.buckets.empty());
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Where the one pass over a record (the reply's parts and the glance's
// texts together) does not give up, the glance alone and the reply
// skim alone read the line as it did; where either of them might read it
// otherwise, it gives up and the line is read both ways.
TEST(ReplySkim, OnePassReadsAsTheGlanceAndTheReplySkimEachWould) {
  const std::string usage = R"("usage":{"input_tokens":3,"output_tokens":40,"cache_creation_input_tokens":7,)"
                            R"("cache_creation":{"ephemeral_1h_input_tokens":2}})";
  const std::string head = R"({"type":"assistant","timestamp":"2025-03-04T05:06:07Z","requestId":"req_1",)";
  struct Case {
    const char* what;
    std::string line;
    bool onePass;
    std::size_t texts = 0;
  };
  const Case cases[] = {
      {"a reply with text and a tool call",
       head + R"("message":{"model":"m","id":"msg_1","content":[{"type":"text","text":"a \"b\""},)"
              R"({"type":"tool_use","input":{"usage":{"input_tokens":9}}}],)" + usage + "}}",
       true, 1},
      {"a user record's content string", R"({"type":"user","message":{"role":"user","content":"hi"}})", true, 1},
      {"a meta user record", R"({"type":"user","isMeta":true,"message":{"content":"hi"}})", true, 0},
      {"a later message replaces the earlier",
       head + R"("message":{"model":"a","content":"x",)" + usage + R"(},"message":{"model":"b","content":[]}})",
       true, 0},
      {"a type that is no string after one that is",
       R"({"type":"assistant","message":{"content":"x",)" + usage + R"(},"type":7})", true, 0},
      {"a record type written with an escape",
       R"({"type":"assist\u0061nt","message":{"content":"x",)" + usage + "}}", false},
      {"a usage key written with an escape",
       head + R"("message":{"content":"x","usage":{"output_t\u006fkens":5}}})", false},
      {"a content block's type written with an escape",
       head + R"("message":{"content":[{"type":"t\u0065xt","text":"x"}],)" + usage + "}}", false},
      {"nesting in a content block that the reply skim refuses",
       head + R"("message":{"content":[{"type":"tool_use","input":)" + nested(255) + "}]," + usage + "}}",
       false},
      {"nesting in the usage that the glance refuses",
       head + R"("message":{"content":"x","usage":{"output_tokens":5,"server":)" + nested(256) + "}}}", false},
      {"a line cut short", head + R"("message":{"content":"x")", false},
      {"more after the record", head + R"("message":{"content":"x"}} {})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReplyParts one, alone;
    std::vector<SkimText> texts, glanced;
    bool user = false, glancedUser = false;
    const bool read = ReplySkim().read(c.line, one, texts, user);
    EXPECT_EQ(read, c.onePass);
    if (!read) continue;
    EXPECT_EQ(texts.size(), c.texts);
    ASSERT_TRUE(Skim<false>().read(c.line, glanced, glancedUser));
    EXPECT_EQ(user, glancedUser);
    ASSERT_EQ(texts.size(), glanced.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(texts[i].raw, glanced[i].raw);
      EXPECT_EQ(texts[i].form, glanced[i].form);
    }
    ASSERT_TRUE(ReplySkim().read(c.line, alone));
    EXPECT_EQ(one.type, alone.type);
    EXPECT_EQ(one.timestamp, alone.timestamp);
    EXPECT_EQ(one.requestId, alone.requestId);
    EXPECT_EQ(one.model, alone.model);
    EXPECT_EQ(one.id, alone.id);
    EXPECT_EQ(one.usage, alone.usage);
    for (int k = 0; k < kTokenKinds; ++k) EXPECT_EQ(one.tokens[k], alone.tokens[k]) << k;
  }

  // Through the refresh, lines of each kind count as the file counted alone.
  TempHome home;
  const std::string path = home.at("p/s.jsonl");
  std::string file;
  for (const Case& c : cases) file += c.line + "\n";
  writeFile(path, file);
  FileUsage alone;
  ASSERT_TRUE(countFileUsage(path, alone));
  const auto got = refresh({{"s", path}}, home.at("index"));
  EXPECT_EQ(got.at("s").facts.usage, alone);
  EXPECT_TRUE(alone.uncounted);           // the escaped usage key
  EXPECT_FALSE(alone.buckets.empty());    // the replies it could read
}

// Which sessions have a folder beside them is learned from one listing of
// their directory: a folder, or a link to one, is looked into; a plain file
// of the session's name, or nothing, means no sub-agents.
TEST(Usage, SubagentFoldersAreFoundFromTheSessionsDirectory) {
  TempHome home;
  const std::string p = home.at("p");
  const auto session = [&](const std::string& name) {
    writeFile(p + "/" + name + ".jsonl", reply(R"({"output_tokens":1})", "msg_" + name));
    return SearchTarget{name, p + "/" + name + ".jsonl"};
  };
  const std::vector<SearchTarget> targets = {session("a"), session("b"), session("c"), session("d")};
  writeFile(p + "/a/subagents/agent-1.jsonl", reply(R"({"output_tokens":20})"));
  writeFile(home.at("elsewhere/b/subagents/agent-2.jsonl"), reply(R"({"output_tokens":300})"));
  std::error_code ec;
  fs::create_directory_symlink(home.at("elsewhere/b"), p + "/b", ec);
  const bool linked = !ec;  // a system may not let a test make links
  writeFile(p + "/d", reply(R"({"output_tokens":4000})"));

  const auto got = refresh(targets, home.at("index"));
  const auto parts = [&](const std::string& id) {
    std::int64_t out = 0;
    for (const FileUsage& u : got.at(id).subagents) out += u.total().output;
    return out;
  };
  EXPECT_EQ(parts("a"), 20);
  if (linked) {
    EXPECT_EQ(parts("b"), 300);
  }
  EXPECT_EQ(parts("c"), 0);
  EXPECT_EQ(parts("d"), 0);
  EXPECT_EQ(got.at("d").facts.usage.total().output, 1);
}

TEST(Usage, TheFactsFileKeepsUsageAndAnOlderOneIsReadAgain) {
  FactsMap m;
  StoredFacts& f = m["/p/a.jsonl"];
  f.identity.size = 10;
  f.facts.MsgCount = 3;
  f.facts.usage.sessionId = "parent-id";
  f.facts.usage.uncounted = true;
  f.facts.usage.buckets = {{kNoHour, "", {1, 2, 3, 4, 5}}, {480000, "claude opus with spaces", {6, 7, 8, 9, 10}}};
  m["/p/b.jsonl"].identity.size = 4;  // no usage at all
  FactsMap back;
  ASSERT_TRUE(decodeSessionFacts(encodeSessionFacts(m), back));
  EXPECT_EQ(back, m);

  // A facts file as korvel wrote it before it counted tokens: not used
  // (its sessions are read again), not misread.
  EXPECT_FALSE(decodeSessionFacts("korvel session facts 1\n1 2 10 0 0 3 0 0 0 /p/a.jsonl\n", back));
  EXPECT_TRUE(back.empty());
  // Cut or broken usage lines make the whole file unusable.
  const std::string good = encodeSessionFacts(m);
  for (const std::string& bad :
       {good.substr(0, good.find("u 480000")), good + "u 1 2 3 4 5 6 m\n",
        std::string(good).replace(good.find("u 480000"), 8, "u 48x000"),
        std::string(good).replace(good.find(" 1 2 /p/a"), 9, " 1 9 /p/a")}) {
    EXPECT_FALSE(decodeSessionFacts(bad, back)) << bad;
    EXPECT_TRUE(back.empty());
  }

  // Through the refresh: an old facts file beside a current index is
  // replaced by one with the tokens counted.
  TempHome home;
  const std::string dir = home.at("index");
  const std::string path = home.at("p/s.jsonl");
  writeFile(path, reply(R"({"output_tokens":5})"));
  refresh({{"s", path}}, dir);
  writeFile(sessionFactsPath(dir), "korvel session facts 1\n");
  const auto got = refresh({{"s", path}}, dir);
  EXPECT_EQ(got.at("s").facts.usage.total().output, 5);
  EXPECT_EQ(loadSessionFacts(dir).at(path).facts.usage.total().output, 5);
}

}  // namespace
}  // namespace korvel::history
