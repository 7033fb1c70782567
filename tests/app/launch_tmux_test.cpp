// Launches inside a real tmux (a server of the test's own): each opens a new
// window in the directory, named after the title, whose `claude` gets the
// arguments exactly, and which stays open at a shell after `claude` ends.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/launch.h"
#include "app/launcher.h"
#include "launch_fixture.h"
#include "support/claude_standin.h"
#include "support/temp_home.h"

namespace korvel::app::testing {
namespace {

using korvel::testing::ClaudeStandIn;
using korvel::testing::PathPrepend;
using ::testing::Contains;
using ::testing::ElementsAre;

// A tmux server on a socket of its own, killed at the end.
class TmuxServer {
 public:
  TmuxServer() {
    static int counter = 0;
    name_ = "korvel-launch-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    ok_ =
        tmux({"-f", "/dev/null", "new-session", "-d", "-s", "main", "-x", "120", "-y", "30"}).ok();
    if (ok_) {
      auto res = tmux({"display-message", "-p", "-t", "main", "#{socket_path}"});
      socket_ = res.out.substr(0, res.out.find('\n'));
      ok_ = res.ok() && !socket_.empty();
    }
  }
  ~TmuxServer() { tmux({"kill-server"}); }
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  bool ok() const { return ok_; }
  // The TMUX value a program inside this server sees.
  std::string tmuxEnv() const { return socket_ + ",0,0"; }

  platform::CaptureResult tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-L", name_});
    return platform::runCapture({"tmux", args, {}}, std::chrono::seconds(10));
  }

  // One line per window: name, current directory, current command.
  std::vector<std::string> windows(const std::string& format) const {
    auto res = tmux({"list-windows", "-t", "main", "-F", format});
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < res.out.size()) {
      auto nl = res.out.find('\n', pos);
      if (nl == std::string::npos) nl = res.out.size();
      out.push_back(res.out.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

 private:
  std::string name_, socket_;
  bool ok_ = false;
};

// Waits until `pred` holds or five seconds pass.
template <typename Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(TmuxWindow, ResumeOpensANamedWindowThatStaysAtAShellInTheDirectory) {
  ClaudeStandIn standIn;
  PathPrepend path(standIn.binDir());
  const std::string marker = standIn.root() + "/MARKER";
  TmuxServer server;  // started with the stand-in on its PATH
  ASSERT_TRUE(server.ok()) << "tmux could not start";
  EnvOverride tmuxVar("TMUX", server.tmuxEnv());
  ASSERT_EQ(launchMode(), LaunchMode::Tmux);

  const std::string dir = standIn.root() + "/dir #{pane_id} $HOME 'q' \"d\" ; x";
  std::filesystem::create_directories(dir);
  const std::string title = "t #(touch " + marker + ") #{session_name} it's";
  const std::string id = "id; touch " + marker;
  launchInTmuxWindow(dir, "resume: " + title, resumeScript(id, dir, title, ScriptShell::Bash));

  ASSERT_TRUE(standIn.waitForCalls(1, std::chrono::seconds(10)));
  auto calls = standIn.calls();
  EXPECT_EQ(calls[0].cwd, dir);
  EXPECT_THAT(calls[0].args, ElementsAre("-r", id));
  // After `claude` the window goes on with bash, in the directory.
  const std::string expected = "resume: " + title + "|" + dir + "|bash";
  EXPECT_TRUE(eventually([&] {
    auto w = server.windows("#{window_name}|#{pane_current_path}|#{pane_current_command}");
    return std::find(w.begin(), w.end(), expected) != w.end();
  }))
      << ::testing::PrintToString(
             server.windows("#{window_name}|#{pane_current_path}|#{pane_current_command}"));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "something was run from a value";
}

TEST(TmuxWindow, ABrokenCommandLineStillLeavesAShell) {
  ClaudeStandIn standIn;
  PathPrepend path(standIn.binDir());
  TmuxServer server;
  ASSERT_TRUE(server.ok());
  EnvOverride tmuxVar("TMUX", server.tmuxEnv());
  const std::string dir = standIn.root();
  // An unbalanced quote, as a hand-written configuration value may bring.
  launchInTmuxWindow(dir, "broken", "echo \"unbalanced && claude");
  EXPECT_TRUE(eventually([&] {
    auto w = server.windows("#{window_name}|#{pane_current_path}|#{pane_current_command}");
    return std::find(w.begin(), w.end(), "broken|" + dir + "|bash") != w.end();
  }));
  EXPECT_TRUE(standIn.calls().empty());
}

}  // namespace
}  // namespace korvel::app::testing
