#include "platform/process.h"

#ifndef _WIN32
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/claude_standin.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;
using korvel::testing::ClaudeStandIn;
using korvel::testing::PathPrepend;
using korvel::testing::readFile;
using korvel::testing::ScopedEnv;
using korvel::testing::StandInBehaviour;
using korvel::testing::TempHome;
using korvel::testing::waitProcessGone;
using korvel::testing::writeFile;

std::filesystem::path u8path(const std::string& s) {
  // Going through char8_t makes the library read the bytes as UTF-8. On Windows a path built
  // straight from a std::string is read in the active code page, and a name such as 目录 would come
  // out wrong.
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

// Programs started through the stand-in `claude`, on every OS.

TEST(RunCapture, ArgumentsReachTheProgramExactly) {
  ClaudeStandIn standIn;
  // On Windows all arguments travel in one command line, so these are the ones that quoting can
  // spoil. The path with a space needs quotes, and its last backslash must then be doubled or it
  // would escape the closing quote; the empty string would vanish without quotes. The entries with
  // % and $ and the semicolon show that no shell interprets them.
  const std::vector<std::string> args{"plain",
                                      "a b",
                                      R"(say "hi")",
                                      R"(C:\dir\)",
                                      R"(C:\my dir\)",
                                      R"(a\"b)",
                                      R"(a\\"b)",
                                      "",
                                      "tab\there",
                                      "two\nlines",
                                      "汉字 テスト 😀",
                                      "%PATH%",
                                      "$HOME",
                                      "'q'",
                                      ";echo x",
                                      "  ",
                                      "\""};
  auto r = runCapture({standIn.program(), args, ""}, 10000ms);
  EXPECT_TRUE(r.ok()) << r.error.message();
  const auto calls = standIn.calls();
  // The check has to stop the test here, because the next line would index an empty vector if the
  // program had not run.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, args);
}

TEST(RunCapture, FindsTheProgramOnPath) {
  ClaudeStandIn standIn;
  PathPrepend path(standIn.binDir());
  std::vector<std::string> names{"claude"};
#ifdef _WIN32
  names.push_back("claude.exe");  // a name with its extension is used as given
  names.push_back("CLAUDE");      // file names are case-insensitive
#endif
  for (const auto& name : names) {
    // Each name is also passed as the only argument, so that the recorded calls can be matched to
    // the names in order.
    auto r = runCapture({name, {name}, ""}, 10000ms);
    EXPECT_TRUE(r.ok()) << name << ": " << r.error.message();
  }
  const auto calls = standIn.calls();
  ASSERT_EQ(calls.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(calls[i].args, std::vector<std::string>{names[i]});
  }
}

TEST(RunCapture, WorkDirAndEnvironmentReachTheProgram) {
  TempHome home;
  const std::string dir = home.at("目录 a");
  std::filesystem::create_directories(u8path(dir));
  ClaudeStandIn standIn(StandInBehaviour().printingEnv("KORVEL_PROCESS_TEST"));
  // The variable is set in the test's own process and reaches the program by inheritance. The
  // value holds an equals sign, so a split at any but the first one would show.
  ScopedEnv env("KORVEL_PROCESS_TEST", "值 v=1");
  auto r = runCapture({standIn.program(), {}, dir}, 10000ms);
  EXPECT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.out, "值 v=1");
  const auto calls = standIn.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Compares the directories themselves and not their spelling, since a program may report its
  // directory under another form of the same path.
  EXPECT_TRUE(std::filesystem::equivalent(u8path(calls[0].cwd), u8path(dir))) << calls[0].cwd;
}

TEST(RunCapture, MissingProgram) {
  TempHome home;
  // Writing x makes bin/not-a-dir a directory, whatever its name says. The third program below
  // therefore exists but cannot be executed, while the first is on no PATH entry and the second is
  // a path to nothing.
  writeFile(home.at("bin/not-a-dir/x"), "");
  for (const std::string& program :
       {std::string("korvel-no-such-program-xyz"), home.at("bin/korvel-no-such-program-xyz"),
        home.at("bin/not-a-dir")}) {
    auto r = runCapture({program, {}, ""}, 5000ms);
    EXPECT_FALSE(r.started) << program;
    EXPECT_FALSE(r.ok()) << program;
    EXPECT_TRUE(static_cast<bool>(r.error)) << program;
  }
}

#ifdef _WIN32
// cmd.exe would read a batch file's arguments as commands: a batch file is
// started only with plain words.
TEST(RunCapture, BatchFilesGetOnlyPlainWords) {
  TempHome home;
  // The script echoes its first argument, so the output proves which word arrived; the @ keeps the
  // command line itself out of that output.
  writeFile(home.at("bin/korvel-batch.cmd"), "@echo ran %1\r\n");
  PathPrepend path(home.at("bin"));
  EXPECT_TRUE(isBatchProgram("korvel-batch"));
  EXPECT_FALSE(isBatchProgram("korvel-no-such-program-xyz"));
  // The refusal has to hold both for a bare name, resolved to the .cmd file through PATH, and for
  // the full path.
  for (const std::string& program :
       {std::string("korvel-batch"), home.at("bin/korvel-batch.cmd")}) {
    // Each word holds something cmd.exe treats specially, or is empty. It must be refused before
    // anything starts, which is why started is false and the output is empty.
    for (const std::string arg : {"& echo injected", "%PATH%", "a b", "\"q\"", "x|y", ""}) {
      auto r = runCapture({program, {arg}, ""}, 5000ms);
      EXPECT_FALSE(r.started) << program << " " << arg;
      EXPECT_NE(r.error.message().find("cmd.exe would interpret"), std::string::npos)
          << r.error.message();
      EXPECT_TRUE(r.out.empty());
    }
    auto r = runCapture({program, {"--plain-word"}, ""}, 20000ms);
    EXPECT_TRUE(r.ok()) << program << ": " << r.error.message();
    EXPECT_EQ(r.out, "ran --plain-word\r\n") << program;
  }
}

TEST(RunCapture, CollectsOutputAndExitStatusWindows) {
  struct Case {
    std::string answer;
    // The fourth answer mixes CRLF, a control byte and 0xff, which is not valid UTF-8: output has
    // to come back byte for byte, with no newline or encoding conversion.
    int status;
  } cases[] = {{"a b\n", 0}, {"partial\n", 7}, {"", 0}, {"汉字\r\n\x01\xff", 0}, {"x", 259}};
  for (const auto& c : cases) {
    ClaudeStandIn standIn(StandInBehaviour().answering(c.answer).exiting(c.status));
    auto r = runCapture({standIn.program(), {}, ""}, 10000ms);
    EXPECT_TRUE(r.started) << c.answer;
    EXPECT_FALSE(r.timedOut) << c.answer;
    EXPECT_EQ(r.exitStatus, c.status) << c.answer;
    EXPECT_EQ(r.out, c.answer);
    EXPECT_EQ(r.ok(), c.status == 0) << c.answer;
  }
}

TEST(RunCapture, LargeOutputIsCutButDrainedWindows) {
  ClaudeStandIn big(StandInBehaviour().answering(std::string(5000000, 'a')));
  // The last argument caps what is kept, not what is read: of 5,000,000 bytes the first 1,000,000
  // are returned and the other 4,000,000 are read and dropped.
  auto r = runCapture({big.program(), {}, ""}, 20000ms, 1000000);
  EXPECT_TRUE(r.ok());  // the program was never blocked on a full pipe
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.out, std::string(1000000, 'a'));
  ClaudeStandIn small(StandInBehaviour().answering(std::string(70000, 'b')));
  r = runCapture({small.program(), {}, ""}, 20000ms, 1000000);
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.out, std::string(70000, 'b'));
}

TEST(RunCapture, TimeOutEndsTheProgramAndWhatItStarted) {
  TempHome home;
  const std::string pidFile = home.at("child.pid");
  ClaudeStandIn standIn(StandInBehaviour().answering("started\n").startingChild(pidFile).hanging());
  auto t0 = std::chrono::steady_clock::now();
  auto r = runCapture({standIn.program(), {}, ""}, 1500ms);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(took, 5s);
  const auto calls = standIn.calls();
  ASSERT_EQ(calls.size(), 1u) << "the program did not get as far as recording";
  // atoll gives 0 for text without a number, so the check below stops the test before a
  // meaningless pid is waited for.
  const long long child = std::atoll(readFile(pidFile).c_str());
  ASSERT_GT(child, 0);
  EXPECT_TRUE(waitProcessGone(calls[0].pid)) << "the program outlived the time-out";
  EXPECT_TRUE(waitProcessGone(child)) << "the process it started outlived the time-out";
}

TEST(RunCapture, ProgramThatClosesItsOutputIsWaitedForWindows) {
  // The end of the output is not the end of the program: status 4 comes only after the pipe has
  // closed, and a runner that stopped at end of file would have no status to report.
  ClaudeStandIn closing(StandInBehaviour().answering("answer\n").closingOutput(0.5).exiting(4));
  auto r = runCapture({closing.program(), {}, ""}, 10000ms);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 4);
  EXPECT_EQ(r.out, "answer\n");
  // ...but not past the time-out.
  ClaudeStandIn hanging(StandInBehaviour().closingOutput(0.1).hanging());
  r = runCapture({hanging.program(), {}, ""}, 1000ms);
  EXPECT_TRUE(r.timedOut);
}

TEST(RunCapture, LeftoverHoldingThePipeDoesNotHoldUsWindows) {
  TempHome home;
  const std::string pidFile = home.at("child.pid");
  // The child outlives the program and can keep the output pipe open, so waiting for end of file
  // alone could last as long as the child does.
  ClaudeStandIn standIn(StandInBehaviour().answering("done\n").startingChild(pidFile));
  auto t0 = std::chrono::steady_clock::now();
  auto r = runCapture({standIn.program(), {}, ""}, 20000ms);
  // Far below the 20 s limit, so the run must have ended with the program and not by its time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "done\n");
  const long long child = std::atoll(readFile(pidFile).c_str());
  ASSERT_GT(child, 0);
  // The leftover is ended even though the run itself succeeded.
  EXPECT_TRUE(waitProcessGone(child));
}

// Stopping is for good, so it runs in a child process of its own.
TEST(StopRunningCaptures, EndsTheRunningJobsAndStartsNothingAfterWindows) {
  TempHome home;
  const std::string pidFile = home.at("child.pid");
  ClaudeStandIn standIn(StandInBehaviour().answering("started\n").startingChild(pidFile).hanging());
  auto run = [&] {
    int failures = 0;
    // A failed gtest expectation in the death-test child would not reach the parent, so failures
    // are counted here, named on standard error and turned into the exit code.
    auto check = [&](bool ok, const char* what) {
      if (!ok) {
        std::fprintf(stderr, "failed: %s\n", what);
        ++failures;
      }
    };
    // Written by the waiter thread, so it may be read only after the join below.
    CaptureResult first;
    std::thread waiter([&] { first = runCapture({standIn.program(), {}, ""}, 60s); });
    // Recorded once it has started its child and written its answer.
    check(standIn.waitForCalls(1, 20s), "the program ran");
    stopRunningCaptures();
    waiter.join();
    check(first.started && !first.timedOut && !first.ok(), "the run ended, killed, not ok");
    check(first.stopped, "it says it was stopped");
    check(first.out == "started\n", "what it wrote before is kept");
    const auto calls = standIn.calls();
    const long long child = std::atoll(readFile(pidFile).c_str());
    check(calls.size() == 1 && child > 0, "both pids were written");
    // check() does not stop the run on a failure, so calls[0] needs its own guard against an empty
    // list.
    check(!calls.empty() && waitProcessGone(calls[0].pid), "the program is gone");
    check(waitProcessGone(child), "what it started is gone");
    const CaptureResult late = runCapture({standIn.program(), {}, ""}, 10s);
    check(!late.started && late.out.empty() && static_cast<bool>(late.error),
          "nothing starts once stopped");
    check(standIn.calls().size() == 1, "the late run never ran");
    std::fflush(stderr);
    // The child leaves without destructors: its own directories go first.
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::u8path(standIn.root()), ec);
    std::filesystem::remove_all(std::filesystem::u8path(home.path()), ec);
    std::_Exit(failures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}
#endif

#ifndef _WIN32
// The input reaches the program whole, however much there is, while its
// output is read; a program that does not read it still ends normally.
TEST(RunCapture, InputReachesTheProgram) {
  std::string big;
  // Numbered lines make a lost or reordered chunk visible. At just over 3 MiB the input is larger
  // than the pipes can hold, so a runner that wrote it all before reading would deadlock with cat.
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + " 汉字\n";
  // The explicit length carries the string past its NUL byte, where a plain literal would end.
  for (const std::string& input : {std::string("a\0b\n'q' \"x\"", 9), big}) {
    SpawnRequest req{"cat", {}, ""};
    req.input = input;
    auto r = runCapture(req, 20000ms, 8 * 1024 * 1024);
    EXPECT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(r.out.size(), input.size());
    // Compared as a plain condition so that a failure does not print megabytes; the size check
    // above gives the useful number.
    EXPECT_TRUE(r.out == input);
  }
  SpawnRequest ignoring{"sh", {"-c", "echo done"}, ""};
  // The script exits without reading, so most of this input meets a pipe with no reader. The
  // broken pipe must neither fail the run nor kill the test with SIGPIPE.
  ignoring.input = big;
  auto r = runCapture(ignoring, 20000ms);
  EXPECT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.out, "done\n");
  EXPECT_FALSE(isBatchProgram("sh"));
}

// The cases below drive bash and coreutils, and POSIX process groups and
// reaping; the Windows counterparts above use the stand-in.

CaptureResult bash(const std::string& script, std::chrono::milliseconds timeout = 5000ms,
                   std::size_t maxOutput = 4 * 1024 * 1024) {
  return runCapture({"bash", {"-c", script}, ""}, timeout, maxOutput);
}

bool processGone(pid_t pid) {
  // Signal 0 only asks whether the pid exists. A zombie still does, so this also waits for the
  // process to be reaped, for about 100 × 20 ms = 2 s at most.
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0) return true;
    ::usleep(20000);
  }
  return false;
}

#ifdef __linux__
// Ended (or a zombie nobody has reaped yet): it runs no more.
bool notRunning(pid_t pid) {
  for (int i = 0; i < 250; ++i) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    // No stat file means that the pid no longer exists.
    if (f == nullptr) return true;
    char state = 0;
    // The starred fields are skipped, so one match is a full success: from "1234 (sleep) S" only
    // the S is stored.
    const int got = std::fscanf(f, "%*d (%*[^)]) %c", &state);
    std::fclose(f);
    if (got == 1 && (state == 'Z' || state == 'X')) return true;
    ::usleep(20000);
  }
  return false;
}

// A korvel killed with SIGKILL cannot stop its summary run: the system does.
TEST(RunCapture, TheProgramEndsWithTheProcessThatRunsIt) {
  testing::TempHome home;
  const std::string pidFile = home.at("pid");
  const pid_t runner = ::fork();
  if (runner == 0) {
    // The pid is written to a temporary file and renamed, so the polling loop cannot read half a
    // number. exec keeps the pid, so the number in the file is that of the sleep itself.
    runCapture({"sh", {"-c", "echo $$ > " + pidFile + ".tmp && mv " + pidFile + ".tmp " + pidFile +
                                 " && exec sleep 60"}, ""},
               120000ms);
    ::_exit(0);
  }
  ASSERT_GT(runner, 0);
  pid_t child = 0;
  // Waits up to about 500 × 20 ms = 10 s for the pid; child stays 0 if none appears.
  for (int i = 0; i < 500 && child == 0; ++i) {
    if (std::FILE* f = std::fopen(pidFile.c_str(), "r")) {
      int v = 0;
      if (std::fscanf(f, "%d", &v) == 1) child = v;
      std::fclose(f);
    }
    if (child == 0) ::usleep(20000);
  }
  ::kill(runner, SIGKILL);
  int status = 0;
  ::waitpid(runner, &status, 0);
  // Checked only after the runner has been killed and reaped, so a failure here does not leave it
  // behind.
  ASSERT_GT(child, 0) << "the program never started";
  EXPECT_TRUE(notRunning(child)) << "the program outlived the process that ran it";
  // Keeps a failed test from leaving the sleep running for the rest of its minute.
  if (!notRunning(child)) ::kill(child, SIGKILL);
}
#endif

TEST(RunCapture, CollectsOutputAndExitStatus) {
  // Holds the same 3 × 1,048,576 = 3,145,728 bytes that the last script sends to standard error,
  // of which the first kMaxErrorOutput are expected back.
  const std::string lots(3 * 1024 * 1024, 'e');
  struct Case {
    std::string script;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"printf 'a b\\n'; printf 'c' >&2", 0, "a b\n", "c"},
      {"echo partial; echo 'Not logged in' >&2; exit 7", 7, "partial\n", "Not logged in\n"},
      {"read -r x; echo \"[$x]\"", 0, "[]\n", ""},  // standard input is empty
      {"printf '%s|' \"$0\" 'it''s' \"$HOME\" >/dev/null; echo ok", 0, "ok\n", ""},
      // Much on standard error never blocks the program; the start is kept.
      {"head -c 3145728 /dev/zero | tr '\\0' e >&2; echo done", 0, "done\n",
       lots.substr(0, kMaxErrorOutput)},
  };
  for (const auto& c : cases) {
    auto r = bash(c.script);
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_FALSE(r.timedOut) << c.script;
    EXPECT_EQ(r.exitStatus, c.status) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_TRUE(r.err == c.err) << c.script << ": " << r.err.size() << " bytes";
    EXPECT_EQ(r.ok(), c.status == 0) << c.script;
    EXPECT_FALSE(r.stopped) << c.script;
  }
}

TEST(RunCapture, ArgumentsPassedAsIsWithoutShell) {
  auto r = runCapture({"printf", {"%s|", "$HOME", "a b", "'q'", ";echo x", ""}, ""}, 5000ms);
  EXPECT_TRUE(r.ok());
  // printf repeats its format for each argument, so a bar follows every one; the empty last
  // argument shows as the second of the two closing bars.
  EXPECT_EQ(r.out, "$HOME|a b|'q'|;echo x||");
}

TEST(RunCapture, WorkDir) {
  TempHome home;
  auto r = runCapture({"pwd", {}, home.path()}, 5000ms);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, home.path() + "\n");
}

TEST(RunCapture, KilledBySignalIsNotOk) {
  auto r = bash("echo x; kill -9 $$");
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut);
  // A process ended by a signal has no exit code, so the status stays empty instead of holding a
  // number that could pass for one.
  EXPECT_EQ(r.exitStatus, std::nullopt);
  EXPECT_FALSE(r.ok());
}

TEST(RunCapture, LargeOutputIsCutButDrained) {
  auto r = bash("head -c 5000000 /dev/zero", 10000ms, 1000000);
  EXPECT_TRUE(r.ok());  // the program was never blocked on a full pipe
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.out.size(), 1000000u);
  // 70,000 bytes is under the cap but over the 65,536 a Linux pipe holds by default, so the output
  // must be read while the program runs.
  r = bash("head -c 70000 /dev/zero", 10000ms, 1000000);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.out.size(), 70000u);
}

TEST(RunCapture, TimeOutKillsTheWholeGroupAndReaps) {
  TempHome home;
  const std::string pidFile = home.at("pids");
  auto t0 = std::chrono::steady_clock::now();
  // The file gets the background sleep's pid ($!) on its first line and bash's own ($$) on its
  // second, the order in which they are parsed below.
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
  // With "5121\n5120\n" atoi stops at the first newline and gives child 5121, and the text after
  // that newline gives leader 5120.
  pid_t leader = static_cast<pid_t>(std::atoi(pids.substr(pids.find('\n') + 1).c_str()));
  ASSERT_GT(child, 0);
  ASSERT_GT(leader, 0);
  // The program itself is reaped by runCapture: no zombie of ours is left.
  EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);
  // ECHILD tells an already reaped child from any other failure of waitpid.
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(processGone(leader));
  EXPECT_TRUE(processGone(child)) << "the grandchild outlived the time-out";
}

TEST(RunCapture, ProgramThatClosesItsOutputIsWaitedFor) {
  // exec >&- closes bash's own standard output, so the pipe ends about 0.3 s before the exit
  // status exists.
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
  // The background sleep inherits the output pipe and would hold it open for a minute after bash
  // has exited.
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
  // In this style gtest executes the test program again for the child instead of only forking,
  // which suits a body that starts threads. The child runs the test from its top, so its home is
  // not the parent's.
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
    // Stopping before both pid lines are there would leave nothing to check, so this polls up to
    // 500 times, 10 ms apart.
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
    // The child leaves without destructors: its own directory goes first.
    std::error_code ec;
    std::filesystem::remove_all(home.path(), ec);
    std::_Exit(failures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

#endif  // !_WIN32

// The cores korvel may run on follow its affinity (as under taskset), not
// the machine's count; the thread narrowed alone, the rest keep theirs.
TEST(Threads, UsableCoresFollowTheAffinity) {
  // Taken before any narrowing, as the figure the main thread must still get at the end.
  const int all = usableCores();
  EXPECT_GE(all, 1);
#ifdef __linux__
  // Stays 0 if the affinity cannot be set, so that failure also fails the test.
  int cores = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the core the thread is running on, which it is allowed to use; a fixed number could
    // lie outside the affinity the tests were started with.
    CPU_SET(sched_getcpu(), &one);
    // Pid 0 means the calling thread, and Linux keeps affinity per thread, so the narrowing ends
    // with this thread.
    if (sched_setaffinity(0, sizeof one, &one) == 0) cores = usableCores();
  }).join();
  EXPECT_EQ(cores, 1);
  EXPECT_EQ(usableCores(), all);
#endif
}

}  // namespace
}  // namespace korvel::platform
