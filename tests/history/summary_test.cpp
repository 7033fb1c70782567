#include "history/summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "history/cache.h"
#include "history/scan.h"
#include "history/summary_failures.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/claude_standin.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace korvel::history {
namespace {

using korvel::testing::ClaudeStandIn;
using korvel::testing::PathPrepend;
using korvel::testing::readFile;
using korvel::testing::ScopedEnv;
using korvel::testing::StandInBehaviour;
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

// Each message is cut to kMaxSummaryMessage code points, never inside one.
TEST(ExtractMessages, EachMessageIsCutAtACharacterBoundary) {
  auto times = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string mark(kCutMark);
  const std::size_t max = kMaxSummaryMessage;
  struct Case {
    const char* what;
    std::string msg, want;
  } cases[] = {
      {"short", "短", "短"},
      {"exactly the limit", times("汉", max), times("汉", max)},
      {"one over", times("汉", max + 1), times("汉", max) + mark},
      {"four-byte characters", times("😀", max + 5), times("😀", max) + mark},
      {"a mix ending in an emoji at the limit", times("a", max - 1) + "😀b",
       times("a", max - 1) + "😀" + mark},
      {"invalid bytes count one each, kept as they were", times("\xff", max + 1),
       times("\xff", max) + mark},
  };
  for (const auto& c : cases) EXPECT_EQ(cutSummaryMessage(c.msg), c.want) << c.what;

  TempHome home;
  const std::string p = home.at("s.jsonl");
  writeFile(p, userLine("\"" + times("长", max + 100) + "\"") + userLine("\"second\""));
  EXPECT_EQ(extractMessagesForSummary(p), "用户: " + times("长", max) + mark + "\n用户: second");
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

// A stand-in `claude` first on PATH, in a temporary home.
struct FakeClaude {
  TempHome home;
  ClaudeStandIn standIn;
  PathPrepend path{standIn.binDir()};
  explicit FakeClaude(const StandInBehaviour& b) : standIn(b) {}
  std::string session(const std::string& msgs) {
    std::string p = home.at("sess.jsonl");
    writeFile(p, msgs);
    return p;
  }
};

TEST(GenerateAISummary, RunsClaudeWithThePrompt) {
  TempHome scratch;
  const std::string input = scratch.at("input.txt");
  FakeClaude fake(StandInBehaviour()
                      .answering("```json\n{\"summary\":\"总结\",\"completed\":[\"c1\"],"
                                 "\"pending\":[\"p1\"]}\n```\n")
                      .savingInput(input));
  auto p = fake.session(userLine("\"first\"") + userLine("\"second\""));
  auto r = generateAISummary(p);
  EXPECT_EQ(r.summary, "总结");
  EXPECT_EQ(r.completed, std::vector<std::string>{"c1"});
  EXPECT_EQ(r.pending, std::vector<std::string>{"p1"});
  const auto calls = fake.standIn.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-p", "--no-session-persistence"}));
  // The prompt comes on the input, never on the command line.
  EXPECT_EQ(readFile(input), std::string(kSummaryInstruction) + "用户: first\n用户: second");
}

TEST(GenerateAISummary, AModelIsAskedForAfterTheOtherArguments) {
  FakeClaude fake(StandInBehaviour().answering("{\"summary\":\"总结\"}"));
  auto p = fake.session(userLine("\"first\""));
  for (const std::string model : {"claude-haiku-4-5", "opus", "claude-sonnet-4-5[1m]"}) {
    EXPECT_EQ(generateAISummary(p, model).summary, "总结");
  }
  const auto calls = fake.standIn.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-p", "--no-session-persistence", "--model",
                                                     "claude-haiku-4-5"}));
  EXPECT_EQ(calls[1].args,
            (std::vector<std::string>{"-p", "--no-session-persistence", "--model", "opus"}));
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"-p", "--no-session-persistence", "--model",
                                                     "claude-sonnet-4-5[1m]"}));
}

// A pasted log of 300 KiB as the first message: it goes on the input, cut,
// and no text of the session is on the command line (where Linux refuses an
// argument over 128 KiB and every user of the machine can read it). The
// stand-in here reads its input; the others do not, which harms nothing.
TEST(GenerateAISummary, LongFirstMessageGoesOnTheInputCut) {
  TempHome scratch;
  const std::string input = scratch.at("input.txt");
  FakeClaude fake(StandInBehaviour().answering("{\"summary\":\"长\"}").savingInput(input));
  std::string pasted;
  while (pasted.size() < 300 * 1024) pasted += "日志 line ";
  auto r = generateAISummary(fake.session(userLine("\"" + pasted + "\"") + userLine("\"next\"")));
  EXPECT_EQ(r.summary, "长");
  const auto calls = fake.standIn.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-p", "--no-session-persistence"}));
  EXPECT_EQ(readFile(input), std::string(kSummaryInstruction) + "用户: " +
                                 cutSummaryMessage(pasted) + "\n用户: next");
}

#ifdef _WIN32
// npm installs claude on Windows as a batch file, claude.cmd, which runs
// through cmd.exe: a session's text must never reach that command line.
struct BatchClaude : FakeClaude {
  explicit BatchClaude(const StandInBehaviour& b) : FakeClaude(b) {
    const std::string bin = standIn.binDir();
    EXPECT_FALSE(platform::renamePath(bin + "\\claude.exe", bin + "\\claude-bin.exe"));
    writeFile(bin + "\\claude.cmd", "@\"" + bin + "\\claude-bin.exe\" %*\r\n");
  }
};

TEST(GenerateAISummary, BatchFileClaudeGetsThePromptOnItsInput) {
  TempHome scratch;
  const std::string input = scratch.at("input.txt");
  BatchClaude fake(StandInBehaviour().answering("{\"summary\":\"批处理\"}\n").savingInput(input));
  // What cmd.exe would act on: command separators, redirections, variables.
  const std::string said = "a & echo pwned > x.txt | \"q\" %PATH% !x! ^ (y)";
  auto r = generateAISummary(
      fake.session(userLine(R"j("a & echo pwned > x.txt | \"q\" %PATH% !x! ^ (y)")j")));
  EXPECT_EQ(r.summary, "批处理");
  const auto calls = fake.standIn.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-p", "--no-session-persistence"}));
  EXPECT_EQ(readFile(input), std::string(kSummaryInstruction) + "用户: " + said);
}

TEST(GenerateAISummary, BatchFileIsStartedOnlyWithPlainWords) {
  BatchClaude fake(StandInBehaviour().answering("ok"));
  auto refused =
      platform::runCapture({"claude", {"-p", "two words"}, {}}, std::chrono::seconds(20));
  EXPECT_FALSE(refused.started);
  EXPECT_NE(refused.error.message().find("cmd.exe would interpret"), std::string::npos)
      << refused.error.message();
  auto plain = platform::runCapture({"claude", {"--version", "a-b_c.d/e:f=g+h,i@j\\k"}, {}},
                                    std::chrono::seconds(20));
  EXPECT_TRUE(plain.ok()) << plain.error.message();
  EXPECT_EQ(plain.out, "ok");
  // Only the plain run reached the program.
  ASSERT_TRUE(fake.standIn.waitForCalls(1, std::chrono::seconds(10)));
  const auto calls = fake.standIn.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--version", "a-b_c.d/e:f=g+h,i@j\\k"}));
}
#endif

TEST(GenerateAISummary, NoMessagesNoRun) {
  FakeClaude fake(StandInBehaviour().answering("{\"summary\":\"x\"}\n"));
  auto r = generateAISummary(fake.session(R"({"type":"assistant"})"
                                          "\n"));
  EXPECT_TRUE(r.summary.empty());
  EXPECT_TRUE(fake.standIn.calls().empty());
}

TEST(GenerateAISummary, MisbehavingClaudeGivesNothingOrText) {
  const std::string x = "{\"summary\":\"x\"}\n";
  const std::string longLine(500, 'e');
  struct Case {
    const char* what;
    StandInBehaviour behaviour;
    std::string summary;
    std::string failure;  // empty: none
  } cases[] = {
      {"non-zero exit", StandInBehaviour().answering(x).exiting(3), "",
       "claude: {\"summary\":\"x\"}"},
      {"silent non-zero exit", StandInBehaviour().exiting(3), "", "claude: exit status 3"},
      // As claude says it when not logged in: the first line, of standard
      // error before standard output.
      {"not logged in",
       StandInBehaviour().answering("out\n").complaining("\n  Not logged in · Please run /login\nmore\n").exiting(1),
       "", "claude: Not logged in · Please run /login"},
      {"a long line is cut", StandInBehaviour().complaining(longLine).exiting(1), "",
       "claude: " + longLine.substr(0, 200) + "..."},
      {"killed", StandInBehaviour().answering(x).killed(), "", "claude: {\"summary\":\"x\"}"},
      {"killed silently", StandInBehaviour().killed(), "", "claude: ended without an exit status"},
      {"megabytes", StandInBehaviour().answering(std::string(3000000, 'a')), "",
       "claude: answer too long"},
      {"an empty summary", StandInBehaviour().answering("{\"summary\":\"\"}"), "",
       "claude: no summary in its answer"},
      {"garbage is text", StandInBehaviour().answering("garbage \x01\xff"), "garbage \x01\xff", ""},
      // Output closed before the end: the run is waited for, not killed.
      {"closed early",
       StandInBehaviour().answering("{\"summary\":\"closed early\"}\n").closingOutput(0.3),
       "closed early", ""},
      {"plain text", StandInBehaviour().answering("  概括：行  \n").complaining("a warning\n"), "行",
       ""},
  };
  for (const auto& c : cases) {
    FakeClaude fake(c.behaviour);
    const std::string path = fake.session(userLine("\"q\""));
    auto r = generateAISummary(path);
    EXPECT_EQ(r.summary, c.summary) << c.what;
    EXPECT_TRUE(r.completed.empty()) << c.what;
    EXPECT_EQ(fake.standIn.calls().size(), 1u) << c.what;
#ifndef _WIN32  // standard error is not read on Windows
    EXPECT_EQ(r.failure, c.failure) << c.what;
#endif
    // A failed run is remembered, with its reason; a good one is not.
    const SummaryFailures failures = loadSummaryFailures(fake.home.path());
    ASSERT_EQ(failures.count(path), c.failure.empty() ? 0u : 1u) << c.what;
    if (!c.failure.empty()) {
      EXPECT_EQ(failures.at(path).reason, r.failure) << c.what;
    }
  }
}

// A failed run is remembered with the file as it read it, across restarts
// (in a file of korvel's), until the file changes; the memory of other
// sessions whose files changed or went is dropped at the next write.
TEST(SummaryFailures, RememberedUntilTheFileChanges) {
  FakeClaude fake(StandInBehaviour().complaining("Not logged in\n").exiting(1));
  const std::string store = fake.home.at(".claude/projects/f/");
  writeFile(store + "a.jsonl", userLine("\"one\""));
  writeFile(store + "b.jsonl", userLine("\"two\""));
  auto scanned = scanAllProjects().projects;
  auto failed = [&] { return sessionsWithFailedSummary(fake.home.path(), scanned); };
  EXPECT_TRUE(failed().empty());
#ifdef _WIN32
  // A run's standard error is not captured on Windows: the exit status tells.
  const std::string reason = "claude: exit status 1";
#else
  const std::string reason = "claude: Not logged in";
#endif
  EXPECT_EQ(generateAISummary(store + "a.jsonl").failure, reason);
  EXPECT_EQ(generateAISummary(store + "b.jsonl").failure, reason);
  EXPECT_EQ(failed(), (std::unordered_set<std::string>{"a", "b"}));
  // Written whole as JSON, readable after a restart.
  const std::string file = readFile(summaryFailuresPath(fake.home.path()));
  EXPECT_NE(file.find("\"version\":1"), std::string::npos) << file;

  // b grows (the session went on): it may be summarised again.
  writeFile(store + "b.jsonl", userLine("\"two\"") + userLine("\"three\""));
  EXPECT_EQ(failed(), std::unordered_set<std::string>{"a"});
  // a is deleted: the next failure written forgets it, and keeps b's new one.
  std::remove((store + "a.jsonl").c_str());
  EXPECT_FALSE(generateAISummary(store + "b.jsonl").failure.empty());
  const SummaryFailures left = loadSummaryFailures(fake.home.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->first, store + "b.jsonl");
  EXPECT_EQ(failed(), std::unordered_set<std::string>{"b"});

  // A file of another shape is no memory at all.
  writeFile(summaryFailuresPath(fake.home.path()), "{\"version\":7,\"failures\":{}}");
  EXPECT_TRUE(failed().empty());
}

TEST(GenerateAISummary, MissingClaude) {
  TempHome home;
  writeFile(home.at("s.jsonl"), userLine("\"q\""));
  ScopedEnv path("PATH", home.at("empty-bin"));
  auto r = generateAISummary(home.at("s.jsonl"));
  EXPECT_TRUE(r.summary.empty());
  EXPECT_FALSE(r.failure.empty());
  // Nothing ran: once claude is installed, the session is summarised.
  EXPECT_TRUE(loadSummaryFailures(home.path()).empty());
}

TEST(GenerateAISummary, HangingClaudeIsKilledWithWhatItStarted) {
  // The run and a process it started both hang; both end at the time-out.
  TempHome scratch;
  const std::string pidFile = scratch.at("child.pid");
  FakeClaude fake(
      StandInBehaviour().answering("{\"summary\":\"late\"}\n").startingChild(pidFile).hanging());
  setSummaryTimeoutForTesting(std::chrono::milliseconds(2000));
  auto t0 = std::chrono::steady_clock::now();
  auto r = generateAISummary(fake.session(userLine("\"q\"")));
  auto took = std::chrono::steady_clock::now() - t0;
  setSummaryTimeoutForTesting(std::chrono::milliseconds(0));
  EXPECT_TRUE(r.summary.empty());
  EXPECT_LT(took, std::chrono::seconds(8));
  // It records the run after starting its child, then hangs.
  const auto calls = fake.standIn.calls();
  ASSERT_EQ(calls.size(), 1u) << "the run never got as far as starting its child";
  const long long child = std::atoll(readFile(pidFile).c_str());
  ASSERT_GT(child, 0);
  // An orphaned POSIX child is reaped by init shortly after the kill.
  EXPECT_TRUE(korvel::testing::waitProcessGone(calls[0].pid)) << "the run outlived the time-out";
  EXPECT_TRUE(korvel::testing::waitProcessGone(child))
      << "process " << child << " outlived the time-out";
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
  EXPECT_TRUE(back["a"].CompletedSet);
  EXPECT_EQ(back["a"].Completed, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_FALSE(back["a"].PendingSet);
  EXPECT_EQ(back["b"], m["b"]);
}

TEST(Summaries, ScanSummariseRestart) {
  FakeClaude fake(
      StandInBehaviour().answering(R"({"summary":"概要","completed":["done"],"pending":[]})"));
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
