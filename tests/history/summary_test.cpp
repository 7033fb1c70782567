#include "history/summary.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "history/cache.h"
#include "history/scan.h"
#include "platform/fs.h"
#include "support/temp_home.h"

namespace korvel::history {
namespace {

using korvel::testing::PathPrepend;
using korvel::testing::readFile;
using korvel::testing::TempHome;
using korvel::testing::writeFile;

TEST(SummaryInstruction, ExactBytes) {
  const std::string want =
      std::string("分析以下Claude Code对话，用JSON输出：\n") +
      R"({"summary":"20字内中文概括","completed":["已完成项1","已完成项2"],"pending":["待办项1"]})" +
      "\n" +
      "要求：summary 20字内概括；completed 已完成工作（每项≤30字）；pending "
      "未完成/待办（每项≤30字）。只输出JSON。\n\n";
  EXPECT_EQ(kSummaryInstruction.size(), 302u);
  EXPECT_EQ(std::string(kSummaryInstruction), want);
}

std::string han(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "汉";
  return s;
}

TEST(ParseSummaryAnswer, JSONAndPlainTextPaths) {
  using V = std::vector<std::string>;
  struct Case {
    std::string answer, summary;
    V completed, pending;
  } cases[] = {
      {R"({"summary":"修复登录","completed":["a"],"pending":["b","c"]})",
       "修复登录",
       {"a"},
       {"b", "c"}},
      {"  ```json\n{\"summary\":\"围栏\",\"completed\":[]}\n```  \n", "围栏", {}, {}},
      {"```{\"summary\":\"no tag\"}```", "no tag", {}, {}},
      {R"({"Summary":"case","PENDING":["p"],"other":5})", "case", {}, {"p"}},
      {R"({"summary":null,"completed":["x",null]})", "", {"x", ""}, {}},
      {"null", "", {}, {}},
      {R"({"summary":""})", "", {}, {}},
      {R"({"summary":")" + han(70) + R"(","completed":[")" + han(40) + R"("]})",
       han(60) + "...",
       {han(40)},
       {}},
      // Not the record: the text itself, cleaned.
      {"概括：修好了", "修好了", {}, {}},
      {"**主题：重构**", "重构", {}, {}},
      {"概括：主题：两者", "两者", {}, {}},
      {"主题：概括：顺序", "概括：顺序", {}, {}},
      {"概括： 空格留着", " 空格留着", {}, {}},
      {"\"'`*quoted*`'\"", "quoted", {}, {}},
      {R"({"summary":5})", R"({"summary":5})", {}, {}},
      {R"({"summary":"x","completed":"not a list"})",
       R"({"summary":"x","completed":"not a list"})",
       {},
       {}},
      {R"({"summary":"x"} trailing)", R"({"summary":"x"} trailing)", {}, {}},
      {"[1,2]", "[1,2]", {}, {}},
      {"json", "", {}, {}},
      {"", "", {}, {}},
      {han(70), han(60) + "...", {}, {}},
  };
  for (const auto& c : cases) {
    auto r = parseSummaryAnswer(c.answer);
    EXPECT_EQ(r.summary, c.summary) << c.answer;
    EXPECT_EQ(r.completed, c.completed) << c.answer;
    EXPECT_EQ(r.pending, c.pending) << c.answer;
  }
}

std::string userLine(const std::string& content) {
  return R"({"type":"user","cwd":"/p","message":{"content":)" + content +
         R"(},"timestamp":"2025-01-01T00:00:00Z"})" + "\n";
}

TEST(ExtractMessages, FirstFiveUserMessagesWhole) {
  TempHome home;
  const std::string p = home.at("s.jsonl");
  std::string text = R"({"type":"assistant","message":{"content":"not user"}})"
                     "\n";
  text += userLine(R"([{"type":"tool_result","tool_use_id":"t","content":"tool output"}])");
  text += userLine(R"("<command-name>x</command-name>")");
  text += userLine(R"("two\nlines")");
  for (int i = 0; i < 20; ++i) text += userLine("\"m" + std::to_string(i) + "\"");
  writeFile(p, text);
  EXPECT_EQ(extractMessagesForSummary(p),
            "用户: tool output\n用户: two\nlines\n用户: m0\n用户: m1\n用户: m2");

  writeFile(p, userLine("\"only\"") + userLine("\"  spaced  \""));
  EXPECT_EQ(extractMessagesForSummary(p), "用户: only\n用户:   spaced  ");
  writeFile(p, R"({"type":"assistant"})"
               "\n");
  EXPECT_EQ(extractMessagesForSummary(p), "");
  EXPECT_EQ(extractMessagesForSummary(home.at("missing.jsonl")), "");
}

TEST(IsSummaryRun, FirstMessageIsTheInstruction) {
  Session s;
  s.FirstMsg = truncStr(std::string(kSummaryInstruction) + "用户: x", 80);
  EXPECT_TRUE(isSummaryRun(s));
  s.FirstMsg = "分析以下Claude Code";
  EXPECT_FALSE(isSummaryRun(s));
  s.FirstMsg = " 分析以下Claude Code对话";
  EXPECT_FALSE(isSummaryRun(s));
}

// A stand-in `claude` on PATH: records its arguments (NUL-separated) and
// then runs `body`.
struct FakeClaude {
  TempHome home;
  std::string bin = home.at("bin");
  std::string argsFile = home.at("args");
  std::unique_ptr<PathPrepend> path;
  explicit FakeClaude(const std::string& body) {
    writeFile(bin + "/claude",
              "#!/bin/bash\nprintf '%s\\0' \"$@\" > '" + argsFile + "'\n" + body + "\n", 0755);
    path = std::make_unique<PathPrepend>(bin);
  }
  std::vector<std::string> args() const {
    std::string raw = readFile(argsFile);
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\0') {
        out.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
  std::string session(const std::string& msgs) {
    std::string p = home.at("sess.jsonl");
    writeFile(p, msgs);
    return p;
  }
};

TEST(GenerateAISummary, RunsClaudeWithThePrompt) {
  FakeClaude fake(
      R"(echo '```json'; echo '{"summary":"总结","completed":["c1"],"pending":["p1"]}'; echo '```')");
  auto p = fake.session(userLine("\"first\"") + userLine("\"second\""));
  auto r = generateAISummary(p);
  EXPECT_EQ(r.summary, "总结");
  EXPECT_EQ(r.completed, std::vector<std::string>{"c1"});
  EXPECT_EQ(r.pending, std::vector<std::string>{"p1"});
  EXPECT_EQ(fake.args(), (std::vector<std::string>{
                             "-p", std::string(kSummaryInstruction) + "用户: first\n用户: second",
                             "--no-session-persistence"}));
}

TEST(GenerateAISummary, NoMessagesNoRun) {
  FakeClaude fake("echo '{\"summary\":\"x\"}'");
  auto r = generateAISummary(fake.session(R"({"type":"assistant"})"
                                          "\n"));
  EXPECT_TRUE(r.summary.empty());
  EXPECT_FALSE(platform::fileExists(fake.argsFile));
}

TEST(GenerateAISummary, MisbehavingClaudeGivesNothingOrText) {
  struct Case {
    std::string body, summary;
  } cases[] = {
      {"echo '{\"summary\":\"x\"}'; exit 3", ""},           // non-zero exit
      {"kill -9 $$", ""},                                   // killed
      {"head -c 3000000 /dev/zero | tr '\\0' 'a'", ""},     // megabytes
      {"printf 'garbage \\x01\\xff'", "garbage \x01\xff"},  // garbage is text
      // Output closed before the end: the run is waited for, not killed.
      {"echo '{\"summary\":\"closed early\"}'; exec >&-; sleep 0.3; exit 0", "closed early"},
      {"echo '  概括：行  '", "行"},
  };
  for (const auto& c : cases) {
    FakeClaude fake(c.body);
    auto r = generateAISummary(fake.session(userLine("\"q\"")));
    EXPECT_EQ(r.summary, c.summary) << c.body;
    EXPECT_TRUE(r.completed.empty()) << c.body;
  }
}

TEST(GenerateAISummary, MissingClaude) {
  TempHome home;
  writeFile(home.at("s.jsonl"), userLine("\"q\""));
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", home.at("empty-bin").c_str(), 1);
  auto r = generateAISummary(home.at("s.jsonl"));
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(r.summary.empty());
}

TEST(GenerateAISummary, HangingClaudeIsKilledWithWhatItStarted) {
  // The run and a process it started both hang; both die at the time-out.
  FakeClaude fake("sleep 60 & echo $! > '" + std::string("PIDFILE") +
                  "'; echo '{\"summary\":\"late\"}'; sleep 60");
  // Fix up the pid file path inside the script.
  std::string script = readFile(fake.bin + "/claude");
  script.replace(script.find("PIDFILE"), 7, fake.home.at("child.pid"));
  writeFile(fake.bin + "/claude", script, 0755);

  setSummaryTimeoutForTesting(std::chrono::milliseconds(700));
  auto t0 = std::chrono::steady_clock::now();
  auto r = generateAISummary(fake.session(userLine("\"q\"")));
  auto took = std::chrono::steady_clock::now() - t0;
  setSummaryTimeoutForTesting(std::chrono::milliseconds(0));
  EXPECT_TRUE(r.summary.empty());
  EXPECT_LT(took, std::chrono::seconds(5));
  pid_t child = static_cast<pid_t>(std::atoi(readFile(fake.home.at("child.pid")).c_str()));
  ASSERT_GT(child, 0);
  // The orphaned sleep is reaped by init shortly after the kill.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(child, 0) != 0;
    if (!gone) ::usleep(20000);
  }
  EXPECT_TRUE(gone) << "process " << child << " outlived the time-out";
}

TEST(SaveSummaryToCache, OnlyExistingEntriesChange) {
  TempHome home;
  saveSummaryToCache("x", "s", {}, {});
  EXPECT_FALSE(platform::fileExists(cachePath(home.path())));  // nothing created

  CacheMap m;
  m["a"].Cwd = "/p";
  m["b"].Cwd = "/q";
  saveCache(home.path(), m);
  const std::string before = readFile(cachePath(home.path()));
  saveSummaryToCache("zzz", "s", {"c"}, {});
  EXPECT_EQ(readFile(cachePath(home.path())), before);

  saveSummaryToCache("a", "sum", {"c1", "c2"}, {});
  CacheMap back = loadCache(home.path());
  EXPECT_EQ(back["a"].AISummary, "sum");
  EXPECT_EQ(*back["a"].Completed, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_FALSE(back["a"].Pending.has_value());
  EXPECT_EQ(back["b"], m["b"]);
}

TEST(Summaries, ScanSummariseRestart) {
  FakeClaude fake(R"(echo '{"summary":"概要","completed":["done"],"pending":[]}')");
  const std::string store = fake.home.at(".claude/projects/f/");
  writeFile(store + "s1.jsonl", userLine("\"one\""));
  writeFile(store + "s2.jsonl", userLine("\"two\""));
  // A summary run of an older korvel left in the store: listed, never submitted.
  std::string prompt = std::string(kSummaryInstruction) + "用户: x";
  std::string escaped;
  for (char c : prompt)
    escaped += c == '\n' ? std::string("\\n") : c == '"' ? std::string("\\\"") : std::string(1, c);
  writeFile(store + "run.jsonl", userLine("\"" + escaped + "\""));

  auto r = scanAllProjects();
  ASSERT_EQ(r.projects.size(), 1u);
  int runs = 0;
  for (const auto& s : r.projects[0]->Sessions) {
    if (isSummaryRun(*s)) {
      EXPECT_EQ(s->ID, "run");
      continue;
    }
    auto sum = generateAISummary(s->FilePath);
    ++runs;
    ASSERT_EQ(sum.summary, "概要");
    saveSummaryToCache(s->ID, sum.summary, sum.completed, sum.pending);
  }
  EXPECT_EQ(runs, 2);

  auto again = scanAllProjects();  // as after a restart: from the cache file alone
  EXPECT_TRUE(again.updatedIDs.empty());
  int summarised = 0;
  for (const auto& s : again.projects[0]->Sessions) {
    if (s->ID == "run") continue;
    EXPECT_EQ(s->AISummary, "概要");
    EXPECT_EQ(s->Completed, std::vector<std::string>{"done"});
    ++summarised;
  }
  EXPECT_EQ(summarised, 2);
}

}  // namespace
}  // namespace korvel::history
