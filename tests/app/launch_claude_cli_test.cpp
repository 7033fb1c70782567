// The real `claude` CLI from npm takes every argument list korvel passes it:
// its option parser rejects unknown options and bad values at once, so a run
// that gets past the parser (to "not logged in", "no conversation found", a
// wait for input, ...) shows the list is accepted.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/claude_cli.h"
#include "app/launch_request.h"
#include "history/summary.h"
#include "history/summary_failures.h"
#include "launch_fixture.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace korvel::app::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPackage = "@anthropic-ai/claude-code";

// Where the CLI is kept between runs: outside the repository, under the
// user's cache directory.
std::string cacheDir() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) {
    return std::string(x) + "/korvel-tests/claude-cli";
  }
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.cache/korvel-tests/claude-cli";
}

std::string run(const std::vector<std::string>& argv, std::chrono::seconds timeout, bool& ok) {
  // Standard error joins standard output: that is where the parser complains.
  std::vector<std::string> args{"-c", "exec \"$@\" 2>&1", "run"};
  args.insert(args.end(), argv.begin(), argv.end());
  auto res = platform::runCapture({"bash", args, {}}, timeout);
  ok = res.ok();
  return res.out;
}

// Installs the CLI into the cache once; later runs find it there. Returns the
// executable, or an empty string with `why` set.
std::string installClaude(std::string& why) {
  const std::string dir = cacheDir();
  const std::string exe = dir + "/node_modules/.bin/claude";
  if (::access(exe.c_str(), X_OK) == 0) return exe;
  bool ok = false;
  run({"npm", "--version"}, std::chrono::seconds(30), ok);
  if (!ok) {
    why = "npm is not available";
    return {};
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Test programs may run side by side; one installs while the others wait.
  const std::string out = run(
      {"flock", dir + "/.install-lock", "bash", "-c",
       "[ -x \"$1\" ] || npm install --no-audit --no-fund --loglevel=error --prefix \"$2\" \"$3\"",
       "install", exe, dir, kPackage},
      std::chrono::seconds(600), ok);
  if (!ok || ::access(exe.c_str(), X_OK) != 0) {
    why = "the npm registry could not be reached to install " + std::string(kPackage) + ": " + out;
    return {};
  }
  return exe;
}

class RealClaudeCli : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = installClaude(skipWhy_);
    if (exe_.empty()) GTEST_SKIP() << skipWhy_;
  }
  // One run with a fresh home, standard input closed, a short time-out, and
  // every network connection sent to a closed local port.
  std::string runClaude(const claude::Args& args) {
    korvel::testing::TempHome home;
    EnvOverride sandbox("IS_SANDBOX", "1");  // root may not bypass permissions otherwise
    EnvOverride key("ANTHROPIC_API_KEY", std::nullopt);
    EnvOverride proxy("HTTPS_PROXY", "http://127.0.0.1:9");
    EnvOverride proxy2("HTTP_PROXY", "http://127.0.0.1:9");
    EnvOverride noProxy("NO_PROXY", std::nullopt);
    EnvOverride traffic("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    EnvOverride updater("DISABLE_AUTOUPDATER", "1");
    std::vector<std::string> argv{exe_};
    for (const auto& t : claude::texts(args)) argv.push_back(t);
    bool ok = false;
    return run(argv, std::chrono::seconds(30), ok);
  }

  std::string exe_, skipWhy_;
};

// The summary run's arguments as korvel makes them.
claude::Args summaryArgs(const std::string& prompt, const std::string& model) {
  const platform::SpawnRequest req = history::summaryRequest(prompt, model);
  EXPECT_EQ(req.input, prompt) << "the prompt goes on the standard input";
  for (const std::string& a : req.args) EXPECT_EQ(prompt.find(a), std::string::npos) << a;
  claude::Args args;
  for (const std::string& a : req.args) args.push_back({a, true});
  return args;
}

void expectAccepted(const std::string& out) {
  EXPECT_THAT(out, Not(HasSubstr("unknown option")));
  EXPECT_THAT(out, Not(HasSubstr("is invalid. Allowed choices are")));
  EXPECT_THAT(out, Not(HasSubstr("error: option")));
  EXPECT_THAT(out, Not(HasSubstr("cannot be used with root")));
}

TEST_F(RealClaudeCli, TakesEveryArgumentListKorvelPasses) {
  const std::string uuid = "6f1c1e2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  struct Case {
    const char* name;
    claude::Args args;
  } cases[] = {
      {"workspace",
       claudeArgs(workspaceRequest("/w", "后端 API it's", ""), ScriptShell::PowerShell)},
      {"workspace bash form", claudeArgs(workspaceRequest("/w", "api", ""), ScriptShell::Bash)},
      {"resume", claudeArgs(resumeRequest(uuid, "/w", ""), ScriptShell::PowerShell)},
      {"resume bash form", claudeArgs(resumeRequest(uuid, "/w", ""), ScriptShell::Bash)},
      {"new session", claudeArgs(newSessionRequest("/w", "w - new"), ScriptShell::Bash)},
      {"summary", summaryArgs("请总结以下对话。\n用户: hello", "")},
      {"summary with a model", summaryArgs("请总结以下对话。\n用户: hello", "haiku")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = runClaude(c.args);
    expectAccepted(out);
    std::cout << "[ claude  ] " << c.name << ": " << out.substr(0, 160) << "\n";
  }
}

// The summary run through korvel's own code: the real CLI takes the prompt
// from its standard input (without it, it says that input must be given)
// and, not logged in, says so; korvel reports that line and remembers the
// failure for the file.
TEST_F(RealClaudeCli, ReadsTheSummaryPromptFromItsInput) {
  korvel::testing::TempHome home;
  EnvOverride sandbox("IS_SANDBOX", "1");
  EnvOverride key("ANTHROPIC_API_KEY", std::nullopt);
  EnvOverride proxy("HTTPS_PROXY", "http://127.0.0.1:9");
  EnvOverride proxy2("HTTP_PROXY", "http://127.0.0.1:9");
  EnvOverride noProxy("NO_PROXY", std::nullopt);
  EnvOverride traffic("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  EnvOverride updater("DISABLE_AUTOUPDATER", "1");
  korvel::testing::PathPrepend path(fs::path(exe_).parent_path().string());
  const std::string session = home.at("s.jsonl");
  korvel::testing::writeFile(
      session, R"({"type":"user","cwd":"/p","message":{"content":"hello"}})"
               "\n");
  const history::SummaryResult r = history::generateAISummary(session);
  EXPECT_TRUE(r.summary.empty());
  EXPECT_THAT(r.failure, HasSubstr("Not logged in"));
  EXPECT_THAT(r.failure, Not(HasSubstr("Input must be provided")));
  std::cout << "[ claude  ] summary: " << r.failure << "\n";
  EXPECT_EQ(history::loadSummaryFailures(home.path()).count(session), 1u);
}

TEST_F(RealClaudeCli, RejectsWhatItDoesNotKnowSoTheCheckCanFail) {
  std::string out = runClaude({{"--no-such-korvel-option", false}});
  EXPECT_THAT(out, HasSubstr("unknown option"));
  out = runClaude({{"--permission-mode", false}, {"bypass", true}});
  EXPECT_THAT(out, HasSubstr("is invalid. Allowed choices are"));
}

}  // namespace
}  // namespace korvel::app::testing
