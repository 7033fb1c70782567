// The history tab from end to end in a real terminal: a session store of
// real and made session files, a stand-in `claude` that answers summary
// requests with JSON and records every run; scan, summaries one after
// another into the cache, a second start that needs no new summary, a star,
// a resume and a new session, each in a new tmux window.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_home.h"
#include "support/tmux.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A `claude` that records each run (start and end time, working directory,
// arguments) and answers "-p" runs after a short delay with the JSON of the
// n-th summary: "摘要<n>", completed ["完成<n>"], pending ["待办<n>"].
class SummarisingClaude {
 public:
  struct Call {
    long long startNs = 0, endNs = 0;
    std::string cwd;
    std::vector<std::string> args;
  };

  SummarisingClaude() {
    std::string tmpl = fs::temp_directory_path().string() + "/korvel-claude-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    fs::create_directories(root_ + "/calls");
    writeFile(binDir() + "/claude", R"(#!/bin/bash
start=$(date +%s%N)
if [ "$1" = "-p" ]; then
  sleep 0.5
  n=$(( $(ls ')" + root_ + R"(/calls' | grep -c '^p-') + 1 ))
  printf '{"summary":"摘要%d","completed":["完成%d"],"pending":["待办%d"]}\n' $n $n $n
  kind=p
else
  kind=l
fi
end=$(date +%s%N)
f=')" + root_ + R"(/calls/'"$kind-$start-$$"
printf '%s\0' "$start" "$end" "$PWD" "$@" > "$f.tmp" && mv "$f.tmp" "$f"
exit 0
)",
              0755);
  }
  ~SummarisingClaude() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  SummarisingClaude(const SummarisingClaude&) = delete;
  SummarisingClaude& operator=(const SummarisingClaude&) = delete;

  std::string binDir() const { return root_ + "/bin"; }

  // Finished runs in the order they started; `kind` "p" summary runs, "l"
  // the others (launches).
  std::vector<Call> calls(const std::string& kind) const {
    std::vector<std::pair<long long, std::string>> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ + "/calls", ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind(kind + "-", 0) != 0 || name.ends_with(".tmp")) continue;
      names.emplace_back(std::stoll(name.substr(kind.size() + 1)), name);
    }
    std::sort(names.begin(), names.end());
    std::vector<Call> out;
    for (const auto& [start, name] : names) {
      std::string data = readFile(root_ + "/calls/" + name);
      std::vector<std::string> f;
      for (std::size_t pos = 0, nul; (nul = data.find('\0', pos)) != std::string::npos;
           pos = nul + 1)
        f.push_back(data.substr(pos, nul - pos));
      if (f.size() < 3) continue;
      out.push_back({std::stoll(f[0]), std::stoll(f[1]), f[2], {f.begin() + 3, f.end()}});
    }
    return out;
  }

  bool waitFor(const std::string& kind, std::size_t n, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (calls(kind).size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  std::string root_;
};

const std::string kReal = KORVEL_FIXTURES_DIR "/real-sessions/";

// Session IDs in the order of the directory list (projects by Dir, sessions
// newest first), which is the order of their summaries.
const char* const kWorktrees = "ef958aa1-0e93-49f0-bb71-150f63befcd1";  // -experiments/worktrees
const char* const kProject = "03eb5929-52b3-4b13-ada3-b93ae35806b8";    // /home/user/project
const char* const kDemoNew = "5c0375b4-57a5-4f26-b12d-d022ee4e51b7";    // /path/to/Demo
const char* const kDemoOld = "fe5e1c67-53e7-4862-81ae-d0e013e3270b";    // /path/to/Demo
// Made sessions in <home>/work/app: m2 (newer, with a custom title), m1.

std::string madeSession(const std::string& id, const std::string& cwd, const std::string& day,
                        const std::string& text, const std::string& title) {
  std::string out;
  if (!title.empty())
    out +=
        R"({"type":"custom-title","customTitle":")" + title + R"(","sessionId":")" + id + "\"}\n";
  out += R"({"type":"user","cwd":")" + cwd + R"(","sessionId":")" + id +
         R"(","timestamp":"2026-03-)" + day +
         R"(T10:00:00Z","message":{"role":"user","content":")" + text + "\"}}\n";
  out += R"({"type":"assistant","cwd":")" + cwd + R"(","sessionId":")" + id +
         R"(","timestamp":"2026-03-)" + day +
         R"(T10:05:00Z","message":{"role":"assistant","content":[{"type":"text","text":"ok"}]}})"
         "\n";
  return out;
}

// Session files dated back an hour: none is live (written in the last two
// minutes), so a resume does not ask first.
void dateBack(const std::string& dir) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file())
      std::filesystem::last_write_time(e.path(),
                                       std::filesystem::file_time_type::clock::now() -
                                           std::chrono::hours(1));
  }
}

void buildStore(const TempHome& home, const std::string& appDir) {
  const std::string store = home.at(".claude/projects/");
  auto copy = [&](const std::string& folder, const std::string& file) {
    fs::create_directories(store + folder);
    fs::copy_file(kReal + file, store + folder + "/" + file);
  };
  copy("-experiments-worktrees", std::string(kWorktrees) + ".jsonl");
  copy("-home-user-project", std::string(kProject) + ".jsonl");
  copy("-path-to-Demo", std::string(kDemoNew) + ".jsonl");
  copy("-path-to-Demo", std::string(kDemoOld) + ".jsonl");
  // Files that hold no session: one of file-history snapshots only (no
  // message) and an empty one.
  copy("-src-experiments-claude-p", "a95fea4a-b88a-4e49-ac07-4cc323d8700c.jsonl");
  copy("-src-experiments-claude-p", "4fe49c7c-ff82-4ac7-b3f2-79c22036bd58.jsonl");
  fs::create_directories(appDir);
  writeFile(store + "-work-app/m1.jsonl",
            madeSession("m1", appDir, "01", "修复登录页面的样式", ""));
  writeFile(store + "-work-app/m2.jsonl",
            madeSession("m2", appDir, "02", "给接口加上分页", "登录修复"));
  dateBack(store);
}

std::unique_ptr<TmuxSession> startKorvel(const TempHome& home, const SummarisingClaude& claude) {
  return std::make_unique<TmuxSession>(
      programInHome(KORVEL_EXE, home.path(), 120, 40, {{"PATH", pathWithFirst(claude.binDir())}}));
}

// The summaries 摘要1..摘要6 visible on the screen.
std::set<int> visibleSummaries(const std::string& screen) {
  std::set<int> out;
  for (int n = 1; n <= 6; ++n) {
    if (screen.find("摘要" + std::to_string(n)) != std::string::npos) out.insert(n);
  }
  return out;
}

TEST(HistoryFlow, ScanSummariseRestartStarResumeAndNew) {
  TempHome home;
  SummarisingClaude claude;
  PathPrepend path(claude.binDir());  // the tmux server, and so new windows, find it too
  const std::string appDir = home.at("work/app");
  buildStore(home, appDir);

  // ---- first run: scan and summaries ------------------------------------
  {
    auto t = startKorvel(home, claude);
    ASSERT_TRUE(t->ok()) << t->error();
    ASSERT_TRUE(t->waitFor("全部")) << t->capture();
    t->sendKeys({"r"});
    ASSERT_TRUE(t->waitFor("refreshed: 4 projects, 6 sessions")) << t->capture();
    std::string screen = t->capture();
    for (const char* row :
         {"全部", "(6)", "最近", "★ 收藏", "worktrees", "project", "Demo", "app", "工作空间"})
      EXPECT_NE(screen.find(row), std::string::npos) << row << "\n" << screen;

    // The summaries arrive one after another: poll the screen until all six
    // are there, noting the growing sets seen on the way.
    std::vector<std::set<int>> seen;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto v = visibleSummaries(t->capture());
      if (seen.empty() || v != seen.back()) seen.push_back(v);
      if (v.size() == 6) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.back().size(), 6u) << t->capture();
    EXPECT_GE(seen.size(), 4u) << "summaries should land one at a time";
    for (std::size_t i = 1; i < seen.size(); ++i) {
      EXPECT_TRUE(
          std::includes(seen[i].begin(), seen[i].end(), seen[i - 1].begin(), seen[i - 1].end()));
    }

    auto runs = claude.calls("p");
    ASSERT_EQ(runs.size(), 6u);
    for (std::size_t i = 1; i < runs.size(); ++i)
      EXPECT_GE(runs[i].startNs, runs[i - 1].endNs) << "run " << i << " overlaps the one before";
    for (const auto& r : runs) {
      ASSERT_FALSE(r.args.empty());
      EXPECT_EQ(r.args[0], "-p");
    }

    // The current session (the first under 全部) shows its lists in its
    // detail (on the 全部 row the panel shows the row's totals).
    t->sendKeys({"l"});
    EXPECT_TRUE(t->waitFor("完成1")) << t->capture();
    EXPECT_NE(t->capture().find("待办1"), std::string::npos) << t->capture();

    // Each summary is in the cache, on the session it was made for.
    const std::vector<std::string> order = {kWorktrees, kProject, kDemoNew, kDemoOld, "m2", "m1"};
    auto cache = nlohmann::json::parse(readFile(home.at(".korvel/session-cache.json")));
    for (std::size_t i = 0; i < order.size(); ++i) {
      const auto& e = cache["sessions"][order[i]];
      EXPECT_EQ(e["aiSummary"], "摘要" + std::to_string(i + 1)) << order[i];
      EXPECT_EQ(e["completed"], nlohmann::json::array({"完成" + std::to_string(i + 1)}))
          << order[i];
      EXPECT_EQ(e["pending"], nlohmann::json::array({"待办" + std::to_string(i + 1)})) << order[i];
    }

    t->sendKeys({"q"});
    EXPECT_EQ(t->waitExit(), 0);
  }

  // ---- second run: everything from the cache ----------------------------
  auto t = startKorvel(home, claude);
  ASSERT_TRUE(t->ok()) << t->error();
  ASSERT_TRUE(t->waitFor("全部")) << t->capture();
  t->sendKeys({"r"});
  ASSERT_TRUE(t->waitFor("摘要6")) << t->capture();
  EXPECT_EQ(visibleSummaries(t->capture()).size(), 6u) << t->capture();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(claude.calls("p").size(), 6u) << "no summary is asked for again";

  // ---- star the current session ------------------------------------------
  t->sendKeys({"f"});
  auto favRow = [&] {
    std::string screen = t->capture();
    auto at = screen.find("★ 收藏");
    if (at == std::string::npos) return std::string();
    return screen.substr(at, screen.find('\n', at) - at);
  };
  auto rowUntil = std::chrono::steady_clock::now() + 5s;
  while (favRow().find("(1)") == std::string::npos && std::chrono::steady_clock::now() < rowUntil)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(favRow().find("(1)"), std::string::npos) << t->capture();
  const std::string favFile = home.at(".korvel/favorites.json");
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!fs::exists(favFile) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(readFile(favFile), std::string("[\"") + kWorktrees + "\"]");
  // A starred session is kept too; its word on the status line comes when
  // the copy is written, so it is waited for here, not left to overwrite
  // the resume's below.
  EXPECT_TRUE(t->waitFor("✓ kept: ")) << t->capture();

  // ---- resume: a new tmux window runs claude -r in the session's directory
  t->sendKeys({"j", "j", "j", "j", "j", "j", "l", "Enter"});  // the "app" project, its newest session
  ASSERT_TRUE(claude.waitFor("l", 1, 10s)) << t->capture();
  auto launches = claude.calls("l");
  EXPECT_EQ(launches[0].args, (std::vector<std::string>{"-r", "m2"}));
  EXPECT_EQ(launches[0].cwd, appDir);
  t->tmux({"select-window", "-t", "korvel-test:0"});
  EXPECT_TRUE(t->waitFor(" ✓ resume: 登录修复")) << t->capture();

  // ---- new session in the same directory ---------------------------------
  t->sendKeys({"n"});
  ASSERT_TRUE(claude.waitFor("l", 2, 10s)) << t->capture();
  launches = claude.calls("l");
  EXPECT_EQ(launches[1].args, (std::vector<std::string>{"--permission-mode", "bypassPermissions"}));
  EXPECT_EQ(launches[1].cwd, appDir);
  t->tmux({"select-window", "-t", "korvel-test:0"});
  EXPECT_TRUE(t->waitFor(" ✓ new: app")) << t->capture();
  EXPECT_EQ(claude.calls("p").size(), 6u);

  t->sendKeys({"q"});
  EXPECT_EQ(t->waitExit(), 0);
}

// A summary still running when the user quits is stopped with korvel: its
// answer would never be stored. The stand-in `claude -p` never answers and
// starts a process of its own, which must go too.
TEST(HistoryFlow, QuittingStopsARunningSummary) {
  TempHome home;
  buildStore(home, home.at("work/app"));
  const std::string pidFile = home.at("summary-pids");
  const std::string bin = home.at("bin");
  fs::create_directories(bin);
  writeFile(bin + "/claude", "#!/bin/bash\nsleep 300 &\necho $! >> '" + pidFile +
                                 "'\necho $$ >> '" + pidFile + "'\nwait\n",
            0755);
  const std::string path = pathWithFirst(bin);
  PathPrepend pathForTmux(bin);  // korvel finds `claude` by the tmux server's PATH
  TmuxSession t(programInHome(KORVEL_EXE, home.path(), 120, 40, {{"PATH", path}}));
  ASSERT_TRUE(t.ok()) << t.error();
  ASSERT_TRUE(t.waitFor("全部")) << t.capture();
  t.sendKeys({"r"});

  std::vector<pid_t> pids;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (pids.size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    pids.clear();
    std::error_code ec;
    if (!fs::exists(pidFile, ec)) continue;
    const std::string text = readFile(pidFile);
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      pids.push_back(static_cast<pid_t>(std::stol(text.substr(at, nl - at))));
  }
  ASSERT_EQ(pids.size(), 2u) << "the summary run did not start\n" << t.capture();

  t.sendKeys({"q"});
  EXPECT_EQ(t.waitExit(), 0);
  // Gone, or dead and waiting to be reaped by whoever inherited it.
  auto gone = [](pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
  };
  for (pid_t pid : pids) {
    bool ended = false;
    for (int i = 0; i < 100 && !(ended = gone(pid)); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ended) << "process " << pid << " of the summary outlived korvel";
    if (!ended) ::kill(pid, SIGKILL);  // ours to end: the test made them run
  }
}

}  // namespace
}  // namespace korvel::testing
