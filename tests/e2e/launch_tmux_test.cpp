// korvel in a real terminal launching a stand-in `claude`: inside tmux each
// launch opens a new window; outside tmux korvel hands its terminal over and
// comes back when the run ends.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/claude_standin.h"
#include "support/temp_home.h"
#include "support/tmux.h"

namespace korvel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A catalogue of two groups whose directories are real and awkward.
//   dev   (base 3):  #3 "api server", #4 "Bob's web", #5 "工具 100%"
//   ops   (base 35): #35 "deploy"
struct Catalogue {
  // Creates the directories before writing the configuration that points at them. A test builds
  // its Catalogue before calling start(), so korvel finds both when it comes up.
  explicit Catalogue(const TempHome& home) {
    // The order matters: dirs[0] to dirs[3] belong to #3, #4, #5 and #35, and the tests compare a
    // launch's cwd with them by index. The names carry spaces, a quote and multibyte characters,
    // which must reach the launch unchanged.
    for (const char* name : {"api dir", "web it's", "工具 dir", "deploy"}) {
      const std::string d = home.at("ws/") + name;
      std::filesystem::create_directories(d);
      dirs.push_back(d);
    }
    // Yields one list entry, indented to sit under the "    items:" line of its group; a change in
    // either indentation has to be made in both.
    auto item = [](const std::string& title, const std::string& dir) {
      // YAML single-quoted scalars: a quote is written twice.
      auto q = [](std::string s) {
        std::string out = "'";
        // Bob's web becomes 'Bob''s web'. Multibyte characters pass through byte by byte, since
        // none of their UTF-8 bytes equals a quote.
        for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
      };
      return "      - title: " + q(title) + "\n        prompt: " + q("p " + title) +
             "\n        dir: " + q(dir) + "\n";
    };
    writeFile(
        home.at(".korvel/config.yaml"),
        "groups:\n"
        "  - label: dev\n    desc: d\n    base: 3\n    items:\n" +
            item("api server", dirs[0]) + item("Bob's web", dirs[1]) + item("工具 100%", dirs[2]) +
            "  - label: ops\n    desc: o\n    base: 35\n    items:\n" + item("deploy", dirs[3]));
  }
  std::vector<std::string> dirs;
};

class LaunchE2E : public ::testing::Test {
 protected:
  // Declaration order is initialisation order: path_ calls standIn_.binDir(), so standIn_ has to
  // stay above it.
  TempHome home_;
  ClaudeStandIn standIn_;
  PathPrepend path_{standIn_.binDir()};  // before tmux starts: its windows inherit it

  // Starts korvel in tmux; `shellPrefix` runs before it in the pane's shell.
  std::unique_ptr<TmuxSession> start(const std::string& shellPrefix = "") {
    // With exec, korvel replaces the pane's shell, so the exit status that waitExit() reports is
    // korvel's own. A prefix such as "unset TMUX; " still runs first, in that same shell.
    auto t = std::make_unique<TmuxSession>(TmuxOptions{.width = 120,
                                                       .height = 32,
                                                       .command = shellPrefix + "exec " KORVEL_EXE,
                                                       .env = {{"HOME", home_.path()}},
                                                       .workDir = home_.path()});
    // EXPECT, not ASSERT, because the fatal form needs a function returning void. A failed start
    // is recorded and the session is still returned.
    EXPECT_TRUE(t->ok()) << t->error();
    EXPECT_TRUE(t->waitFor("KORVEL")) << t->capture();
    return t;
  }

  // Names of the session's windows other than korvel's own.
  static std::vector<std::string> launchedWindows(TmuxSession& t) {
    // Gives one "index|name" row per window: "0|korvel" and "1|Bob's web" come out as just "Bob's
    // web".
    std::string out =
        t.tmux({"list-windows", "-t", "korvel-test", "-F", "#{window_index}|#{window_name}"});
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::size_t nl = out.find('\n', pos);
      // A last row without a newline runs to the end of the output; pos then passes the size and
      // the loop stops.
      if (nl == std::string::npos) nl = out.size();
      std::string row = out.substr(pos, nl - pos);
      pos = nl + 1;
      // Korvel's window is recognised by index 0, not by name. The prefix includes the bar, so
      // window 10 is not dropped, and cutting at the first bar keeps any later one in the name.
      if (row.rfind("0|", 0) != 0 && !row.empty()) names.push_back(row.substr(row.find('|') + 1));
    }
    return names;
  }

  // The new window takes the focus; korvel's window comes back to the front.
  static void backToKorvel(TmuxSession& t) { t.tmux({"select-window", "-t", "korvel-test:0"}); }
};

TEST_F(LaunchE2E, EnterOnTheCursorOpensAWindowRunningClaudeInTheWorkspace) {
  Catalogue cat(home_);
  auto t = start();
  t->sendKeys({"1"});
  ASSERT_TRUE(t->waitFor("api server")) << t->capture();
  t->sendKeys({"Down", "Enter"});
  // The launch happens in other processes, so the test waits for the recorded call; only then is
  // calls[0] sure to exist.
  ASSERT_TRUE(standIn_.waitForCalls(1, std::chrono::seconds(10))) << t->capture();
  auto calls = standIn_.calls();
  EXPECT_EQ(calls[0].cwd, cat.dirs[1]);
  EXPECT_THAT(calls[0].args, ElementsAre("--name", "Bob's web"));
  EXPECT_THAT(launchedWindows(*t), ElementsAre("Bob's web"));
  backToKorvel(*t);
  EXPECT_TRUE(t->waitFor("Bob's web")) << t->capture();  // korvel goes on, status shown
  t->sendKeys({"q"});
  EXPECT_EQ(t->waitExit(), 0);
}

TEST_F(LaunchE2E, TypedNumberLaunchesThatWorkspace) {
  Catalogue cat(home_);
  auto t = start();
  t->sendKeys({"1"});
  ASSERT_TRUE(t->waitFor("api server")) << t->capture();
  // 3 and 5 are also numbers of their own in the dev group. Launching #35 shows that the two
  // digits are read as one number and that it reaches a group other than the one on screen.
  t->sendKeys({"3", "5", "Enter"});
  ASSERT_TRUE(standIn_.waitForCalls(1, std::chrono::seconds(10))) << t->capture();
  auto calls = standIn_.calls();
  EXPECT_EQ(calls[0].cwd, cat.dirs[3]);
  EXPECT_THAT(calls[0].args, ElementsAre("--name", "deploy"));
  EXPECT_THAT(launchedWindows(*t), ElementsAre("deploy"));
}

TEST_F(LaunchE2E, ASelectionOfThreeOpensThreeWindows) {
  Catalogue cat(home_);
  auto t = start();
  t->sendKeys({"1"});
  ASSERT_TRUE(t->waitFor("api server")) << t->capture();
  t->sendKeys({"Space", "Down", "Space", "Down", "Space"});
  // The mark on the last row shows that all five keys have been handled before Enter launches the
  // selection.
  ASSERT_TRUE(t->waitFor("✓ 05")) << t->capture();
  t->sendKeys({"Enter"});
  ASSERT_TRUE(standIn_.waitForCalls(3, std::chrono::seconds(10))) << t->capture();
  // Title and directory are joined into one string, so a title launched in another workspace's
  // directory fails. The three processes run independently, so their calls may be recorded in any
  // order.
  std::vector<std::string> got;
  for (const auto& c : standIn_.calls()) {
    ASSERT_EQ(c.args.size(), 2u);
    EXPECT_EQ(c.args[0], "--name");
    got.push_back(c.args[1] + " @ " + c.cwd);
  }
  EXPECT_THAT(got, UnorderedElementsAre("api server @ " + cat.dirs[0], "Bob's web @ " + cat.dirs[1],
                                        "工具 100% @ " + cat.dirs[2]));
  EXPECT_THAT(launchedWindows(*t), UnorderedElementsAre("api server", "Bob's web", "工具 100%"));
  backToKorvel(*t);
  // The selection is emptied and the status names all three.
  EXPECT_TRUE(t->waitForGone("✓ 0")) << t->capture();
  // Must start out sorted by bytes (B, a, then the multibyte title): next_permutation returns
  // false on wrapping round to the sorted order, so only from there does the loop try all six
  // orders.
  std::vector<std::string> titles{"Bob's web", "api server", "工具 100%"};
  bool named = false;
  // Captured once, so that every order is looked for in the same screen.
  const std::string screen = t->capture();
  do {
    named =
        named || screen.find(titles[0] + ", " + titles[1] + ", " + titles[2]) != std::string::npos;
  } while (std::next_permutation(titles.begin(), titles.end()));
  EXPECT_TRUE(named) << screen;
}

TEST_F(LaunchE2E, DefaultCatalogueZeroEnterLaunchesHome) {
  auto t = start();  // no configuration file
  t->sendKeys({"1"});
  ASSERT_TRUE(t->waitFor("home")) << t->capture();
  t->sendKeys({"0", "Enter"});
  ASSERT_TRUE(standIn_.waitForCalls(1, std::chrono::seconds(10))) << t->capture();
  auto calls = standIn_.calls();
  EXPECT_EQ(calls[0].cwd, home_.path());
  EXPECT_THAT(calls[0].args, ElementsAre("--name", "home"));
  EXPECT_THAT(launchedWindows(*t), ElementsAre("home"));
}

// Escapes quotes and backslashes only, which is enough for the strings below; a newline or other
// control character in the input would give invalid JSON.
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST_F(LaunchE2E, HistoryResumeAndNewSessionOpenWindowsInTheSessionsDirectory) {
  // Quotes, a dollar sign, a tmux format and a semicolon: a shell or tmux reading this path as
  // syntax would change it, and the cwd checks below would fail.
  const std::string dir = home_.at("proj it's \"q\" $x #{pane_id} ; y");
  std::filesystem::create_directories(dir);
  const std::string id = "6f1c1e2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  // Holds a shell variable, a backquoted command and a tmux #() command; the window name has to
  // show them literally.
  const std::string title = "it's $HOME `id` #(true) done";
  writeFile(home_.at(".claude/projects/p/" + id + ".jsonl"),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"hello there\"},"
            "\"cwd\":" +
                jsonString(dir) +
                ",\"timestamp\":\"2026-01-02T03:04:05Z\"}\n"
                "{\"type\":\"custom-title\",\"customTitle\":" +
                jsonString(title) + "}\n");
  // An hour old: not live, so the resume does not ask first.
  std::filesystem::last_write_time(
      home_.at(".claude/projects/p/" + id + ".jsonl"),
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  auto t = start();
  t->sendKeys({"r"});
  ASSERT_TRUE(t->waitFor("hello there")) << t->capture();
  t->sendKeys({"Tab", "Enter"});
  // The summary run of the scan also calls the stand-in; only launches count.
  auto launches = [&] {
    // The empty check comes first because args[0] may only be read when there is an argument.
    std::vector<ClaudeCall> out;
    for (auto& c : standIn_.calls()) {
      if (c.args.empty() || c.args[0] != "-p") out.push_back(c);
    }
    return out;
  };
  // waitForCalls would count the summary runs too, so this polls the filtered list, for up to ten
  // seconds. The final recount still accepts a launch that arrives just at the deadline.
  auto waitLaunches = [&](std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (launches().size() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return launches().size() >= n;
  };
  // Waiting here before pressing "n" fixes the order: calls[0] is the resume and calls[1] the new
  // session.
  ASSERT_TRUE(waitLaunches(1)) << t->capture();
  backToKorvel(*t);
  t->sendKeys({"n"});
  ASSERT_TRUE(waitLaunches(2)) << t->capture();
  auto calls = launches();
  EXPECT_EQ(calls[0].cwd, dir);
  EXPECT_THAT(calls[0].args, ElementsAre("-r", id));
  EXPECT_EQ(calls[1].cwd, dir);
  EXPECT_THAT(calls[1].args, ElementsAre("--permission-mode", "bypassPermissions"));
  // The new session's window is named after the last component of the path, followed by " - new".
  const std::string base = dir.substr(dir.rfind('/') + 1);
  EXPECT_THAT(launchedWindows(*t), UnorderedElementsAre("resume: " + title, base + " - new"));
}

TEST_F(LaunchE2E, OutsideTmuxTheTerminalIsHandedOverAndKorvelComesBack) {
  Catalogue cat(home_);
  ClaudeStandIn slow(1.5);
  PathPrepend slowFirst(slow.binDir());
  // Only korvel's environment loses TMUX; it still runs in a tmux pane, which lets the test
  // capture the screen and query the pane.
  auto t = start("unset TMUX; ");
  t->sendKeys({"1"});
  ASSERT_TRUE(t->waitFor("api server")) << t->capture();
  t->sendKeys({"Enter"});
  // While the stand-in runs, its banner is on the normal screen.
  EXPECT_TRUE(t->waitFor("=== api server ===")) << t->capture();
  EXPECT_EQ(t->query("#{alternate_on}"), "0");
  ASSERT_TRUE(slow.waitForCalls(1, std::chrono::seconds(10)));
  auto calls = slow.calls();
  EXPECT_EQ(calls[0].cwd, cat.dirs[0]);
  EXPECT_THAT(calls[0].args, ElementsAre("--name", "api server"));
  // The run took place in korvel's own pane, so no window was added.
  EXPECT_TRUE(launchedWindows(*t).empty());
  // Then korvel takes the screen back and still answers keys.
  EXPECT_TRUE(t->waitFor("KORVEL")) << t->capture();
  EXPECT_TRUE(t->waitForGone("=== api server ===")) << t->capture();
  EXPECT_EQ(t->query("#{alternate_on}"), "1");
  // Leaving with status 0 after these keys shows that korvel reads the terminal's input again.
  t->sendKeys({"Down"});
  t->sendKeys({"q"});
  EXPECT_EQ(t->waitExit(), 0);
}

}  // namespace
}  // namespace korvel::testing
