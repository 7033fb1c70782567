// The background summaries as the user sees and steers them in a real
// terminal: the count on the status line, the pause key, the end of the
// queue, and the `summaries` settings of config.yaml reaching `claude`. The
// stand-in `claude` answers each "-p" run after a short delay and logs the
// start of every run and its arguments.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.h"
#include "support/tmux.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kRunSeconds = 0.6;

class SlowClaude {
 public:
  explicit SlowClaude(const TempHome& home) : dir_(home.at("standin")) {
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/args");
    writeFile(dir_ + "/bin/claude", "#!/bin/bash\n"
                                    "[ \"$1\" = \"-p\" ] || exit 0\n"
                                    "echo start >> '" + dir_ + "/log'\n"
                                    "printf '%s\\0' \"$@\" > '" + dir_ + "/args/'$(date +%s%N)\n"
                                    "sleep " + std::to_string(kRunSeconds) + "\n"
                                    "n=$(grep -c start '" + dir_ + "/log')\n"
                                    "printf '{\"summary\":\"总结%d\",\"completed\":[\"完成%d\"]}\\n' $n $n\n",
              0755);
  }
  std::string binDir() const { return dir_ + "/bin"; }

  // Runs started so far.
  int starts() const {
    std::error_code ec;
    if (!fs::exists(dir_ + "/log", ec)) return 0;
    const std::string log = readFile(dir_ + "/log");
    int n = 0;
    for (std::size_t at = 0; (at = log.find("start\n", at)) != std::string::npos; at += 6) ++n;
    return n;
  }

  // The arguments of each run, in the order they started.
  std::vector<std::vector<std::string>> args() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ + "/args"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::vector<std::string>> out;
    for (const auto& name : names) {
      const std::string data = readFile(dir_ + "/args/" + name);
      std::vector<std::string> a;
      for (std::size_t pos = 0, nul; (nul = data.find('\0', pos)) != std::string::npos;
           pos = nul + 1)
        a.push_back(data.substr(pos, nul - pos));
      out.push_back(std::move(a));
    }
    return out;
  }

  bool waitStarts(int n, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (starts() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  std::string dir_;
};

// A session in <cwd> with one user message at `day` (YYYY-MM-DD).
std::string session(const std::string& id, const std::string& cwd, const std::string& day,
                    const std::string& text) {
  return R"({"type":"user","cwd":")" + cwd + R"(","sessionId":")" + id + R"(","timestamp":")" +
         day + R"(T10:00:00Z","message":{"role":"user","content":")" + text + "\"}}\n";
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::unique_ptr<TmuxSession> startKorvel(const TempHome& home, const SlowClaude& claude) {
  return std::make_unique<TmuxSession>(
      programInHome(KORVEL_EXE, home.path(), 120, 40, {{"PATH", pathWithFirst(claude.binDir())}}));
}

TEST(SummaryQueue, ProgressPauseResumeAndEnd) {
  TempHome home;
  SlowClaude claude(home);
  PathPrepend path(claude.binDir());
  const std::string app = home.at("work/app");
  fs::create_directories(app);
  for (int i = 1; i <= 6; ++i) {
    const std::string id = "s" + std::to_string(i);
    writeFile(home.at(".claude/projects/-work-app/" + id + ".jsonl"),
              session(id, app, "2026-03-0" + std::to_string(i), "任务" + std::to_string(i)));
  }

  auto t = startKorvel(home, claude);
  ASSERT_TRUE(t->ok()) << t->error();
  ASSERT_TRUE(t->waitFor("全部")) << t->capture();
  t->sendKeys({"r"});

  // The count goes up, one run at a time.
  const std::regex count(R"(摘要 (\d+)/6)");
  std::vector<int> seen;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && (seen.empty() || seen.back() < 2)) {
    std::smatch mm;
    // Only the status line says 摘要 (the summaries themselves are 总结<n>).
    const std::string screen = t->capture();
    if (std::regex_search(screen, mm, count)) {
      const int n = std::stoi(mm[1]);
      if (seen.empty() || n != seen.back()) seen.push_back(n);
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(seen.empty()) << t->capture();
  ASSERT_GE(seen.back(), 2) << t->capture();
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
  EXPECT_TRUE(t->waitFor("│~")) << "the session being summarised is marked\n" << t->capture();
  EXPECT_NE(t->capture().find("p:pause"), std::string::npos) << t->capture();

  // Pause: the run in flight finishes and is counted; no other starts.
  t->sendKeys({"p"});
  ASSERT_TRUE(t->waitFor("paused")) << t->capture();
  EXPECT_NE(t->capture().find("p:resume"), std::string::npos) << t->capture();
  const int startedAtPause = claude.starts();
  const std::string pausedLine = "摘要 " + std::to_string(startedAtPause) + "/6 paused";
  ASSERT_TRUE(t->waitFor(pausedLine, 10s)) << "the run in flight lands\n" << t->capture();
  // The next run would have started at once; give it several runs' time.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kRunSeconds * 4000)));
  EXPECT_EQ(claude.starts(), startedAtPause) << "a run started while paused";
  EXPECT_NE(t->capture().find(pausedLine), std::string::npos) << t->capture();

  // Resume: runs start again, and the line goes when the queue is done.
  t->sendKeys({"p"});
  ASSERT_TRUE(claude.waitStarts(startedAtPause + 1, 10s)) << t->capture();
  EXPECT_TRUE(claude.waitStarts(6, 20s)) << t->capture();
  EXPECT_TRUE(t->waitForGone("摘要 ", 20s)) << t->capture();
  EXPECT_TRUE(t->waitFor("总结6")) << t->capture();
  EXPECT_EQ(t->capture().find("p:"), std::string::npos) << t->capture();
  EXPECT_EQ(claude.starts(), 6);

  t->sendKeys({"q"});
  EXPECT_EQ(t->waitExit(), 0);
}

// config.yaml's settings reach the run: only recent sessions are
// summarised, each asked for with the configured model.
TEST(SummaryQueue, ConfiguredModelAndAgeLimit) {
  TempHome home;
  SlowClaude claude(home);
  PathPrepend path(claude.binDir());
  writeFile(home.at(".korvel/config.yaml"),
            "groups:\n  - label: A\n    items:\n      - title: app\n        dir: ~/work/app\n"
            "summaries:\n  max_age_days: 30\n  model: claude-haiku-4-5\n");
  const std::string app = home.at("work/app");
  fs::create_directories(app);
  const std::string store = ".claude/projects/-work-app/";
  writeFile(home.at(store + "new1.jsonl"), session("new1", app, today(), "新的一"));
  writeFile(home.at(store + "old.jsonl"), session("old", app, "2001-02-03", "很久以前"));
  // Its file untouched for a long time too: the last activity is the later
  // of the last record's time and the file's modification time.
  fs::last_write_time(home.at(store + "old.jsonl"),
                      fs::last_write_time(home.at(store + "old.jsonl")) - std::chrono::hours(24 * 400));
  writeFile(home.at(store + "new2.jsonl"), session("new2", app, today(), "新的二"));

  auto t = startKorvel(home, claude);
  ASSERT_TRUE(t->ok()) << t->error();
  ASSERT_TRUE(t->waitFor("全部")) << t->capture();
  t->sendKeys({"r"});
  ASSERT_TRUE(t->waitFor("摘要 0/2")) << t->capture();
  ASSERT_TRUE(t->waitForGone("摘要 ", 20s)) << t->capture();
  const auto args = claude.args();
  ASSERT_EQ(args.size(), 2u) << "the old session is left out";
  for (const auto& a : args) {
    EXPECT_EQ(a, (std::vector<std::string>{"-p", "--no-session-persistence", "--model",
                                           "claude-haiku-4-5"}));
  }
  t->sendKeys({"q"});
  EXPECT_EQ(t->waitExit(), 0);
}

// A stand-in `claude` for the runs across restarts: it logs each run's
// arguments and its standard input (when it reads it), then answers after a
// short while, or fails at once as a `claude` that is not logged in does,
// without reading its input.
class LoggingClaude {
 public:
  LoggingClaude(const TempHome& home, bool failing) : dir_(home.at("logging-claude")) {
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/runs");
    std::string script =
        "#!/bin/bash\n"
        "[ \"$1\" = \"-p\" ] || exit 0\n"
        "f='" + dir_ + "/runs/'$(date +%s%N)-$$\n"
        "printf '%s\\0' \"$@\" > \"$f.args\"\n";
    if (failing) {
      script += "echo 'Not logged in · Please run /login'\nexit 1\n";
    } else {
      script += "cat > \"$f.in\"\nsleep 0.4\n"
                "printf '{\"summary\":\"总结%s\",\"completed\":[\"c\"]}\\n' \"$(grep -o '任务[0-9]*' \"$f.in\" | head -1)\"\n";
    }
    writeFile(dir_ + "/bin/claude", script, 0755);
  }
  std::string binDir() const { return dir_ + "/bin"; }

  struct Run {
    std::vector<std::string> args;
    std::string input;  // empty when it was not read
  };
  std::vector<Run> runs() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ + "/runs")) {
      const std::string n = e.path().filename().string();
      if (n.size() > 5 && n.substr(n.size() - 5) == ".args") names.push_back(n.substr(0, n.size() - 5));
    }
    std::sort(names.begin(), names.end());
    std::vector<Run> out;
    for (const auto& n : names) {
      Run r;
      const std::string data = readFile(dir_ + "/runs/" + n + ".args");
      for (std::size_t pos = 0, nul; (nul = data.find('\0', pos)) != std::string::npos;
           pos = nul + 1)
        r.args.push_back(data.substr(pos, nul - pos));
      std::error_code ec;
      if (fs::exists(dir_ + "/runs/" + n + ".in", ec)) r.input = readFile(dir_ + "/runs/" + n + ".in");
      out.push_back(std::move(r));
    }
    return out;
  }
  bool waitRuns(std::size_t n, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (runs().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  std::string dir_;
};

std::unique_ptr<TmuxSession> startKorvel(const TempHome& home, const LoggingClaude& claude) {
  return std::make_unique<TmuxSession>(
      programInHome(KORVEL_EXE, home.path(), 120, 40, {{"PATH", pathWithFirst(claude.binDir())}}));
}

// Four sessions in one project; the first message of task 1 is a pasted
// log of 300 KiB.
void writeFourSessions(const TempHome& home) {
  const std::string app = home.at("work/app");
  fs::create_directories(app);
  for (int i = 1; i <= 4; ++i) {
    const std::string id = "t" + std::to_string(i);
    std::string text = "任务" + std::to_string(i);
    if (i == 1) {
      text += " log:";
      while (text.size() < 300 * 1024) text += " 0123456789abcdef";
    }
    writeFile(home.at(".claude/projects/-work-app/" + id + ".jsonl"),
              session(id, app, "2026-03-0" + std::to_string(i), text));
  }
}

// Quit while the queue runs: the next start goes on with the sessions left,
// although every file now comes from the cache, and a third start finds
// nothing left to do. Each prompt reaches `claude` on its input, the long
// message cut, and no text of a session is on its command line.
TEST(SummaryQueue, GoesOnAfterARestart) {
  TempHome home;
  LoggingClaude claude(home, false);
  PathPrepend path(claude.binDir());
  writeFourSessions(home);

  auto t = startKorvel(home, claude);
  ASSERT_TRUE(t->ok()) << t->error();
  ASSERT_TRUE(t->waitFor("全部")) << t->capture();
  t->sendKeys({"r"});
  ASSERT_TRUE(claude.waitRuns(2, 20s)) << t->capture();  // the first has answered
  t->sendKeys({"q"});
  EXPECT_EQ(t->waitExit(), 0);
  const std::size_t before = claude.runs().size();
  ASSERT_LT(before, 4u) << "the queue ended before the quit; nothing to go on with";

  t = startKorvel(home, claude);
  ASSERT_TRUE(t->waitFor("全部")) << t->capture();
  t->sendKeys({"r"});
  ASSERT_TRUE(t->waitFor("摘要 ", 20s)) << "the queue goes on\n" << t->capture();
  ASSERT_TRUE(t->waitForGone("摘要 ", 30s)) << t->capture();
  t->sendKeys({"q"});
  EXPECT_EQ(t->waitExit(), 0);

  // Every session was summarised; only a run cut off by the quit was made
  // again.
  const auto runs = claude.runs();
  std::map<std::string, int> perTask;
  for (const auto& r : runs) {
    EXPECT_EQ(r.args, (std::vector<std::string>{"-p", "--no-session-persistence"}));
    std::smatch mm;
    ASSERT_TRUE(std::regex_search(r.input, mm, std::regex("任务[0-9]"))) << r.input.substr(0, 200);
    ++perTask[mm[0]];
    if (mm[0] == "任务1") {
      EXPECT_LT(r.input.size(), 8000u) << "the 300 KiB message is cut";
      EXPECT_NE(r.input.find("…[cut]"), std::string::npos);
    }
  }
  EXPECT_EQ(perTask.size(), 4u);
  EXPECT_LE(runs.size(), 5u);

  t = startKorvel(home, claude);
  ASSERT_TRUE(t->waitFor("全部")) << t->capture();
  t->sendKeys({"r"});
  ASSERT_TRUE(t->waitFor("refreshed: 1 projects, 4 sessions")) << t->capture();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(claude.runs().size(), runs.size()) << "nothing is left to summarise";
  t->sendKeys({"q"});
  EXPECT_EQ(t->waitExit(), 0);
}

// A `claude` that is not logged in fails each session once: the status line
// says why in its words, and later starts and rescans do not run it again
// for files that have not changed. It exits without reading its input,
// which harms nothing.
TEST(SummaryQueue, FailingClaudeRunsOncePerSession) {
  TempHome home;
  LoggingClaude claude(home, true);
  PathPrepend path(claude.binDir());
  writeFourSessions(home);

  auto t = startKorvel(home, claude);
  ASSERT_TRUE(t->ok()) << t->error();
  // The first scan at start queues the four sessions; no key is pressed, so
  // the failure stays on the status line.
  ASSERT_TRUE(t->waitFor("全部")) << t->capture();
  ASSERT_TRUE(claude.waitRuns(4, 20s)) << t->capture();
  EXPECT_TRUE(t->waitFor("summary failed: claude: Not logged in · Please run /login"))
      << t->capture();
  ASSERT_TRUE(t->waitForGone("摘要 ", 10s)) << t->capture();
  t->sendKeys({"r"});
  ASSERT_TRUE(t->waitFor("refreshed: 1 projects, 4 sessions")) << t->capture();
  t->sendKeys({"q"});
  EXPECT_EQ(t->waitExit(), 0);

  t = startKorvel(home, claude);
  ASSERT_TRUE(t->waitFor("全部")) << t->capture();
  t->sendKeys({"r"});
  ASSERT_TRUE(t->waitFor("refreshed: 1 projects, 4 sessions")) << t->capture();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(claude.runs().size(), 4u) << "once per session, not once per start";
  t->sendKeys({"q"});
  EXPECT_EQ(t->waitExit(), 0);

  // A session that goes on is tried again, once. It goes on while korvel is
  // not running: a change the store's watch sees is summarised only once the
  // conversation has rested (two minutes), and whether the watch or a
  // refresh saw it first would decide what this test sees.
  writeFile(home.at(".claude/projects/-work-app/t2.jsonl"),
            session("t2", home.at("work/app"), "2026-03-02", "任务2") +
                session("t2", home.at("work/app"), "2026-03-02", "更多"));
  t = startKorvel(home, claude);
  ASSERT_TRUE(t->waitFor("全部")) << t->capture();
  ASSERT_TRUE(claude.waitRuns(5, 10s)) << t->capture();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(claude.runs().size(), 5u);
  t->sendKeys({"q"});
  EXPECT_EQ(t->waitExit(), 0);
}

}  // namespace
}  // namespace korvel::testing
