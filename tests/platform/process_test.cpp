#include "platform/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/temp_home.h"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;
using korvel::testing::readFile;
using korvel::testing::TempHome;

CaptureResult bash(const std::string& script, std::chrono::milliseconds timeout = 5000ms,
                   std::size_t maxOutput = 4 * 1024 * 1024) {
  return runCapture({"bash", {"-c", script}, ""}, timeout, maxOutput);
}

bool processGone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0) return true;
    ::usleep(20000);
  }
  return false;
}

TEST(RunCapture, CollectsOutputAndExitStatus) {
  struct Case {
    std::string script;
    int status;
    std::string out;
  } cases[] = {
      {"printf 'a b\\n'; printf 'c' >&2", 0, "a b\n"},
      {"echo partial; exit 7", 7, "partial\n"},
      {"read -r x; echo \"[$x]\"", 0, "[]\n"},  // standard input is empty
      {"printf '%s|' \"$0\" 'it''s' \"$HOME\" >/dev/null; echo ok", 0, "ok\n"},
  };
  for (const auto& c : cases) {
    auto r = bash(c.script);
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_FALSE(r.timedOut) << c.script;
    EXPECT_EQ(r.exitStatus, c.status) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.ok(), c.status == 0) << c.script;
  }
}

TEST(RunCapture, ArgumentsPassedAsIsWithoutShell) {
  auto r = runCapture({"printf", {"%s|", "$HOME", "a b", "'q'", ";echo x", ""}, ""}, 5000ms);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "$HOME|a b|'q'|;echo x||");
}

TEST(RunCapture, WorkDir) {
  TempHome home;
  auto r = runCapture({"pwd", {}, home.path()}, 5000ms);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, home.path() + "\n");
}

TEST(RunCapture, MissingProgram) {
  auto r = runCapture({"korvel-no-such-program-xyz", {}, ""}, 5000ms);
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(static_cast<bool>(r.error));
}

TEST(RunCapture, KilledBySignalIsNotOk) {
  auto r = bash("echo x; kill -9 $$");
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_FALSE(r.ok());
}

TEST(RunCapture, LargeOutputIsCutButDrained) {
  auto r = bash("head -c 5000000 /dev/zero", 10000ms, 1000000);
  EXPECT_TRUE(r.ok());  // the program was never blocked on a full pipe
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.out.size(), 1000000u);
  r = bash("head -c 70000 /dev/zero", 10000ms, 1000000);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.out.size(), 70000u);
}

TEST(RunCapture, TimeOutKillsTheWholeGroupAndReaps) {
  TempHome home;
  const std::string pidFile = home.at("pids");
  auto t0 = std::chrono::steady_clock::now();
  auto r = bash("sleep 60 & echo $! > '" + pidFile + "'; echo $$ >> '" + pidFile +
                    "'; echo started; sleep 60",
                500ms);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(took, 3s);
  std::string pids = readFile(pidFile);
  pid_t child = static_cast<pid_t>(std::atoi(pids.c_str()));
  pid_t leader = static_cast<pid_t>(std::atoi(pids.substr(pids.find('\n') + 1).c_str()));
  ASSERT_GT(child, 0);
  ASSERT_GT(leader, 0);
  // The program itself is reaped by runCapture: no zombie of ours is left.
  EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(processGone(leader));
  EXPECT_TRUE(processGone(child)) << "the grandchild outlived the time-out";
}

TEST(RunCapture, ProgramThatClosesItsOutputIsWaitedFor) {
  auto r = bash("echo answer; exec >&-; sleep 0.3; exit 4");
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 4);
  EXPECT_EQ(r.out, "answer\n");
  // ...but not past the time-out.
  r = bash("exec >&-; sleep 60", 300ms);
  EXPECT_TRUE(r.timedOut);
}

TEST(RunCapture, LeftoverHoldingThePipeDoesNotHoldUs) {
  TempHome home;
  const std::string pidFile = home.at("pid");
  auto t0 = std::chrono::steady_clock::now();
  auto r = bash("sleep 60 & echo $! > '" + pidFile + "'; echo done", 10000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "done\n");
  pid_t child = static_cast<pid_t>(std::atoi(readFile(pidFile).c_str()));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(processGone(child));
}

// Stopping is for good, so it runs in a child process of its own.
TEST(StopRunningCaptures, KillsTheRunningGroupsAndStartsNothingAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempHome home;
  const std::string pidFile = home.at("pids");
  auto run = [&] {
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
      if (!ok) {
        std::fprintf(stderr, "failed: %s\n", what);
        ++failures;
      }
    };
    CaptureResult first;
    std::thread waiter([&] {
      first = bash("sleep 60 & echo $! > '" + pidFile + "'; echo $$ >> '" + pidFile +
                       "'; echo started; sleep 60",
                   60s);
    });
    std::string pids;
    for (int i = 0; i < 500 && std::count(pids.begin(), pids.end(), '\n') < 2; ++i) {
      ::usleep(10000);
      pids = readFile(pidFile);
    }
    stopRunningCaptures();
    waiter.join();
    check(first.started && !first.timedOut && !first.ok(), "the run ended, killed, not ok");
    check(first.out == "started\n", "what it wrote before is kept");
    const auto child = static_cast<pid_t>(std::atoi(pids.c_str()));
    const auto leader = static_cast<pid_t>(std::atoi(pids.substr(pids.find('\n') + 1).c_str()));
    check(child > 0 && leader > 0, "both pids were written");
    check(processGone(leader), "the program is gone");
    check(processGone(child), "what it started is gone");
    const CaptureResult late = bash("echo late");
    check(!late.started && late.out.empty() && static_cast<bool>(late.error),
          "nothing starts once stopped");
    std::fflush(stderr);
    std::_Exit(failures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvel::platform
