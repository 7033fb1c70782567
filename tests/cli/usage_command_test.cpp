// `korvel usage`, run as the built program on a store made in a temporary
// home from the real session files (the sub-agents' transcripts where
// claude keeps them now, beside their session): its figures against the
// independent count of derive_real_usage.py, its groupings and its errors.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/temp_home.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempHome;

struct Expected {
  const char* file;
  std::int64_t input, output, cacheWrite5m, cacheWrite1h, cacheRead;
  bool uncounted;
};
const Expected kReal[] = {
#include "../history/real_sessions_usage_expected.inc"
};

const std::map<std::string, std::string> kSubagentOf = {
    {"agent-a52886dc180afb356.jsonl", "ef958aa1-0e93-49f0-bb71-150f63befcd1"},
    {"agent-acompact-fffbd0.jsonl", "258c7280-ae70-4798-800f-63464d01a85d"},
};

std::string korvelExe() {
  std::string exe = KORVEL_EXE;
#ifdef _WIN32
  if (!exe.empty() && exe[0] == '/') exe = "Z:" + exe;
#endif
  return exe;
}

platform::CaptureResult usage(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"usage"};
  all.insert(all.end(), args.begin(), args.end());
  platform::CaptureResult r = platform::runCapture({korvelExe(), all, ""}, 120s);
  EXPECT_TRUE(r.started) << r.error.message();
  EXPECT_FALSE(r.timedOut);
  return r;
}

// Every real file in one project folder, the two sub-agent transcripts in
// their sessions' subagents folders.
void makeStore(const TempHome& home) {
  const fs::path src = fs::path(KORVEL_FIXTURES_DIR) / "real-sessions";
  const fs::path dir = home.at(".claude/projects/-w");
  fs::create_directories(dir);
  for (const Expected& e : kReal) {
    const auto sub = kSubagentOf.find(e.file);
    const fs::path to = sub == kSubagentOf.end() ? dir / e.file : dir / sub->second / "subagents" / e.file;
    fs::create_directories(to.parent_path());
    fs::copy_file(src / e.file, to);
  }
}

std::int64_t tokens(const nlohmann::json& row, const char* key) { return row.at(key).get<std::int64_t>(); }

TEST(UsageCommand, JsonTotalsAreTheIndependentCount) {
  TempHome home;
  makeStore(home);
  Expected sum{"", 0, 0, 0, 0, 0, false};
  std::map<std::string, std::int64_t> outputOf;  // by session ID
  for (const Expected& e : kReal) {
    sum.input += e.input;
    sum.output += e.output;
    sum.cacheWrite5m += e.cacheWrite5m;
    sum.cacheWrite1h += e.cacheWrite1h;
    sum.cacheRead += e.cacheRead;
    std::string id(e.file);
    id = id.substr(0, id.size() - 6);
    if (const auto sub = kSubagentOf.find(e.file); sub != kSubagentOf.end()) id = sub->second;
    outputOf[id] += e.output;
  }
  ASSERT_EQ(sum.output, 218153);

  for (const char* by : {"day", "project", "session"}) {
    const platform::CaptureResult r = usage({"--json", "--by", by});
    ASSERT_EQ(r.exitStatus, 0) << by;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j.at("by"), by);
    EXPECT_EQ(j.at("cost_is"), "API-equivalent estimate");
    const nlohmann::json& t = j.at("total");
    EXPECT_EQ(tokens(t, "input_tokens"), sum.input) << by;
    EXPECT_EQ(tokens(t, "output_tokens"), sum.output) << by;
    EXPECT_EQ(tokens(t, "cache_write_5m_tokens"), sum.cacheWrite5m) << by;
    EXPECT_EQ(tokens(t, "cache_write_1h_tokens"), sum.cacheWrite1h) << by;
    EXPECT_EQ(tokens(t, "cache_read_tokens"), sum.cacheRead) << by;
    // claude-opus-4-7 has no price in the shipped table.
    EXPECT_TRUE(t.at("unpriced_tokens").get<bool>());
    std::int64_t rowsOutput = 0;
    for (const auto& row : j.at("rows")) rowsOutput += tokens(row, "output_tokens");
    EXPECT_EQ(rowsOutput, sum.output) << by;
    if (std::string(by) != "session") continue;
    // Each session with its sub-agents, none of them a row of its own.
    for (const auto& row : j.at("rows")) {
      const std::string id = row.at("key");
      EXPECT_EQ(tokens(row, "output_tokens"), outputOf[id]) << id;
    }
  }
}

TEST(UsageCommand, PlainColumnsSinceADayAndBadArguments) {
  TempHome home;
  makeStore(home);
  const platform::CaptureResult all = usage({});
  ASSERT_EQ(all.exitStatus, 0);
  EXPECT_EQ(all.out.rfind("day ", 0), 0u) << all.out;
  EXPECT_NE(all.out.find("\ntotal "), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("218,153"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("API-equivalent estimates"), std::string::npos) << all.out;

  // The latest real session is from 2026-04-18 (UTC): only days from then on.
  const platform::CaptureResult late = usage({"--since", "2026-04-17", "--json"});
  ASSERT_EQ(late.exitStatus, 0);
  const nlohmann::json j = nlohmann::json::parse(late.out);
  ASSERT_GE(j.at("rows").size(), 1u);
  for (const auto& row : j.at("rows")) EXPECT_GE(row.at("key").get<std::string>(), "2026-04-17");
  EXPECT_LT(tokens(j.at("total"), "output_tokens"), 218153);
  EXPECT_GT(tokens(j.at("total"), "output_tokens"), 0);

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--by", "week"}, {"--since", "2026-13-01"}, {"--since"}, {"--csv"}}) {
    const platform::CaptureResult r = usage(bad);
    EXPECT_EQ(r.exitStatus, 2) << bad[0];
    EXPECT_EQ(r.out, "") << bad[0];
  }
}

}  // namespace
}  // namespace korvel
