// korvel.exe, the Windows build, run by Wine in a real tmux: the frame as on
// Linux, the tab keys, a workspace launch and a resume, each reaching a
// stand-in wt.exe with the exact argument list, and "q" ending it cleanly.
//
// Each run has a Wine prefix of its own, so that its user profile
// (C:\users\<name>) is the home korvel reads. Wine draws a console screen
// from its own copy of it, which loses the alternate screen and 24-bit
// colour, so korvel.exe's standard output goes through a pipe to the pane:
// the pane then shows exactly the bytes korvel wrote, and keys still come
// from the console.
#ifdef KORVEL_WINDOWS_BUILD_DIR

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/launch.h"
#include "platform/process.h"
#include "support/temp_home.h"
#include "support/tmux.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kWindowsBuild = KORVEL_WINDOWS_BUILD_DIR;
const std::string kScripts = std::string(KORVEL_SOURCE_DIR) + "/scripts";
constexpr const char* kSessionId = "4f0c2a1e-9b7d-4c55-8e21-0a6b3c9d7e11";

constexpr const char* kConfig = R"(groups:
  - label: CORE
    desc: day-to-day
    base: 30
    items:
      - title: api
        prompt: the public API
        tech: go
        deploy: k8s
        dir: C:\work\api
      - title: web
        prompt: front end
        tech: ts
        deploy: cdn
        dir: C:\work\web
)";

// The Windows form of a path of this machine, as Wine shows it (drive Z:).
std::string winPath(const std::string& unixPath) {
  std::string out = "Z:" + unixPath;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string shq(const std::string& s) { return "'" + s + "'"; }

// Base64 -> UTF-16LE -> UTF-8 through coreutils and iconv in a real bash.
std::string decodeEncodedCommand(const std::string& encoded) {
  auto res = platform::runCapture(
      {"bash",
       {"-c", "printf %s \"$1\" | base64 -d | iconv -f UTF-16LE -t UTF-8", "decode", encoded},
       {}},
      20s);
  EXPECT_TRUE(res.ok()) << res.error.message();
  return res.out;
}

// A Wine prefix of the test's own with its server running, a stand-in
// wt.exe that records its arguments, and the profile directory as home.
class WineKorvel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempHome("wine");
    prefix_ = root_->at("prefix");
    auto started =
        platform::runCapture({"bash", {kScripts + "/wine-server.sh", "start", prefix_}, {}}, 180s);
    ASSERT_TRUE(started.ok()) << "the Wine prefix could not be made: " << started.error.message();
    for (const auto& e : fs::directory_iterator(prefix_ + "/drive_c/users")) {
      if (e.path().filename() != "Public") profile_ = e.path().string();
    }
    ASSERT_FALSE(profile_.empty()) << "no user profile in " << prefix_;

    // wt.exe: the stand-in program, recording each run into calls/.
    fs::create_directories(root_->at("bin"));
    fs::create_directories(root_->at("calls"));
    fs::copy_file(kWindowsBuild + "/tests/korvel_standin.exe", root_->at("bin/wt.exe"));
    writeFile(root_->at("bin/standin.cfg"),
              std::string("calls") + '\0' + winPath(root_->at("calls")) + '\0');

    writeFile(profile_ + "/.korvel/config.yaml", kConfig);
    // The directories launches go to: korvel launches nothing into a
    // directory that is gone.
    for (const char* dir : {"api", "web", "proj"}) fs::create_directories(prefix_ + "/drive_c/work/" + dir);
    writeFile(profile_ + "/.claude/projects/C--work-proj/" + kSessionId + ".jsonl",
              std::string(R"({"type":"user","cwd":"C:\\work\\proj","sessionId":")") + kSessionId +
                  R"(","message":{"role":"user","content":"fix the login page"},)"
                  R"("timestamp":"2025-03-01T08:00:00Z"})"
                  "\n");
    // Written long ago: not live, so resuming it asks nothing.
    fs::last_write_time(profile_ + "/.claude/projects/C--work-proj/" + kSessionId + ".jsonl",
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
  }

  static void TearDownTestSuite() {
    if (root_ == nullptr) return;
    // Ends this prefix's server and whatever still runs in it.
    platform::runCapture({"bash", {kScripts + "/wine-server.sh", "stop", prefix_}, {}}, 60s);
    delete root_;
    root_ = nullptr;
  }

  // korvel.exe in a new tmux pane; its exit status is the pane's.
  static std::unique_ptr<TmuxSession> startKorvel() {
    const std::string command = "bash -c " +
                                shq("\"$0\" \"$1\" \"$2\" | cat; exit \"${PIPESTATUS[0]}\"") + " " +
                                shq(kScripts + "/wine-run.sh") + " " + shq(prefix_) + " " +
                                shq(kWindowsBuild + "/korvel.exe");
    return std::make_unique<TmuxSession>(
        TmuxOptions{.width = 80,
                    .height = 24,
                    .command = command,
                    .env = {{"WINEPATH", winPath(root_->at("bin"))}, {"WINEDEBUG", "-all"}},
                    .workDir = root_->path()});
  }

  // The runs of wt.exe so far, oldest first: each its arguments.
  static std::vector<std::vector<std::string>> wtCalls() {
    std::map<std::string, std::vector<std::string>> byName;
    for (const auto& e : fs::directory_iterator(root_->at("calls"))) {
      const std::string name = e.path().filename().string();
      if (name.find(".tmp") != std::string::npos) continue;
      const std::string rec = readFile(e.path().string());
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (std::size_t i = 0; i < rec.size(); ++i) {
        if (rec[i] == '\0') {
          fields.push_back(rec.substr(start, i - start));
          start = i + 1;
        }
      }
      // start, end, working directory, then the arguments
      if (fields.size() >= 3) byName[name] = {fields.begin() + 3, fields.end()};
    }
    std::vector<std::vector<std::string>> out;
    for (auto& [name, args] : byName) out.push_back(std::move(args));
    return out;
  }

  static bool waitForCalls(std::size_t n, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (wtCalls().size() >= n) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static TempHome* root_;
  static std::string prefix_;
  static std::string profile_;
};

TempHome* WineKorvel::root_ = nullptr;
std::string WineKorvel::prefix_;
std::string WineKorvel::profile_;

// The same configuration in korvel on Linux: its workspace tab at 80x24.
std::string linuxWorkspaceScreen() {
  TempHome home;
  writeFile(home.at(".korvel/config.yaml"), kConfig);
  TmuxSession t({.width = 80,
                 .height = 24,
                 .command = KORVEL_EXE,
                 .env = {{"HOME", home.path()}},
                 .workDir = {}});
  EXPECT_TRUE(t.ok()) << t.error();
  // The first scan at start, of an empty store.
  EXPECT_TRUE(t.waitFor("no sessions found in")) << t.capture();
  t.sendKeys({"1"});
  EXPECT_TRUE(t.waitFor("the public API")) << t.capture();
  std::string screen = t.capture();
  t.sendKeys({"q"});
  EXPECT_EQ(t.waitExit(), 0);
  return screen;
}

// The arguments of a new Windows Terminal tab: the directory, a colour, an
// optional title, then pwsh running the encoded script.
void expectWtTab(const std::vector<std::string>& a, const std::string& dir,
                 const std::string& title) {
  const std::size_t n = title.empty() ? 10 : 12;
  ASSERT_EQ(a.size(), n);
  EXPECT_EQ(a[0], "-w");
  EXPECT_EQ(a[1], "0");
  EXPECT_EQ(a[2], "-d");
  EXPECT_EQ(a[3], dir);
  EXPECT_EQ(a[4], "--tabColor");
  EXPECT_TRUE(std::regex_match(a[5], std::regex("#[0-9A-F]{6}"))) << a[5];
  if (!title.empty()) {
    EXPECT_EQ(a[6], "--title");
    EXPECT_EQ(a[7], title);
  }
  EXPECT_EQ(a[n - 4], "pwsh");
  EXPECT_EQ(a[n - 3], "-NoExit");
  EXPECT_EQ(a[n - 2], "-EncodedCommand");
}

TEST_F(WineKorvel, FrameKeysLaunchesAndQuit) {
  ASSERT_TRUE(fs::exists(kWindowsBuild + "/korvel.exe")) << "build korvel.exe first";
  std::string linux = linuxWorkspaceScreen();

  auto t = startKorvel();
  ASSERT_TRUE(t->ok()) << t->error();
  // The first scan at start lists the store's one session (the 全部 row's
  // detail shows its totals).
  ASSERT_TRUE(t->waitFor("全部 · 1 session", 60s)) << t->capture();
  // Wine takes several seconds over the first key of a process.
  t->sendKeys({"1"});
  ASSERT_TRUE(t->waitFor("the public API", 60s)) << t->capture();
  // The frame is Linux's but for the launcher the detail panel names.
  const std::string bashHint = "$ bash → CC @api";
  const std::size_t at = linux.find(bashHint);
  ASSERT_NE(at, std::string::npos) << linux;
  linux.replace(at, bashHint.size(), "$ wt → CC @api  ");
  EXPECT_EQ(t->capture(), linux);

  // The history tab, listed since the start.
  t->sendKeys({"2"});
  ASSERT_TRUE(t->waitFor("全部 · 1 session", 30s)) << t->capture();
  EXPECT_TRUE(t->waitForGone("the public API", 20s)) << t->capture();
  t->sendKeys({"1"});
  ASSERT_TRUE(t->waitFor("the public API", 20s)) << t->capture();

  // Workspace 30 by its number: a tab in its directory running its script.
  t->sendKeys({"3", "0", "Enter"});
  ASSERT_TRUE(waitForCalls(1, 30s)) << t->capture();
  auto calls = wtCalls();
  expectWtTab(calls[0], "C:\\work\\api", "");
  EXPECT_EQ(decodeEncodedCommand(calls[0].back()),
            "$Host.UI.RawUI.WindowTitle = \"api\"\n"
            "\tWrite-Host \"=== api ===\" -ForegroundColor Cyan\n"
            "\tWrite-Host \"Prompt: the public API\" -ForegroundColor Yellow\n"
            "\tcd \"C:\\work\\api\"\n"
            "\tclaude --name \"api\" --permission-mode bypassPermissions");

  // The history tab: scan the store, then resume its one session.
  t->sendKeys({"2", "r"});
  ASSERT_TRUE(t->waitFor("refreshed: 1 projects, 1 sessions", 30s)) << t->capture();
  t->sendKeys({"l", "Enter"});
  ASSERT_TRUE(waitForCalls(2, 30s)) << t->capture();
  calls = wtCalls();
  ASSERT_GE(calls.size(), 2u);
  expectWtTab(calls[1], "C:\\work\\proj", "");
  const std::string script = decodeEncodedCommand(calls[1].back());
  EXPECT_NE(script.find(std::string("claude -r '") + kSessionId + "'"), std::string::npos)
      << script;
  EXPECT_EQ(script,
            app::resumeScript(kSessionId, "C:\\work\\proj", "", app::ScriptShell::PowerShell));

  t->sendKeys({"q"});
  EXPECT_EQ(t->waitExit(30s), 0) << t->capture();
  EXPECT_EQ(t->query("#{alternate_on}"), "0");
  EXPECT_EQ(wtCalls().size(), 2u);
}

}  // namespace
}  // namespace korvel::testing

#endif  // KORVEL_WINDOWS_BUILD_DIR
