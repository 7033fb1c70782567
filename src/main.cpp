// korvel: a full-screen launcher and history browser for the `claude` CLI.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "app/filter.h"
#include "app/model.h"
#include "app/render.h"
#include "app/schedule.h"
#include "app/usage_report.h"
#include "history/own_files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tui/program.h"
#include "tui/style.h"
#include "workspace/workspace.h"

#ifdef KORVEL_TEST_HOOKS
// Only in korvel_testhooks, the variant the end-to-end tests build: it lets
// them point the update check at their own server on 127.0.0.1 and trust the
// certificate they made for it. The shipped korvel has no such inputs.
#include "platform/http.h"
#include "platform/watch.h"
#include "update/update.h"

namespace {
// A content search that reports itself running until `hold` has passed
// since it started, however fast the files were read, so an end-to-end
// test can see the progress line beside the first hits.
class HeldSearch : public korvel::app::ContentSearchRun {
 public:
  HeldSearch(std::shared_ptr<korvel::app::ContentSearchRun> inner, std::chrono::milliseconds hold)
      : inner_(std::move(inner)), until_(std::chrono::steady_clock::now() + hold) {}
  void cancel() override {
    inner_->cancel();
    cancelled_ = true;
  }
  std::vector<korvel::history::SearchHit> takeHits() override { return inner_->takeHits(); }
  korvel::history::SearchProgress progress() const override {
    auto p = inner_->progress();
    if (!cancelled_ && std::chrono::steady_clock::now() < until_) p.done = false;
    return p;
  }
  bool waitForNews(std::chrono::milliseconds timeout) override {
    return inner_->waitForNews(timeout);
  }

 private:
  std::shared_ptr<korvel::app::ContentSearchRun> inner_;
  std::chrono::steady_clock::time_point until_;
  std::atomic<bool> cancelled_{false};
};

void applyTestHooks() {
  if (const char* hold = std::getenv("KORVEL_TEST_SEARCH_HOLD_MS")) {
    auto& seams = korvel::app::commandSeams();
    seams.startContentSearch = [start = seams.startContentSearch,
                                ms = std::chrono::milliseconds(std::atoi(hold))](
                                   korvel::history::SearchTargets targets,
                                   korvel::history::Query query) {
      return std::shared_ptr<korvel::app::ContentSearchRun>(
          std::make_shared<HeldSearch>(start(std::move(targets), std::move(query)), ms));
    };
  }
  // The store looked at in turns, as where the system cannot watch it.
  if (const char* ms = std::getenv("KORVEL_TEST_POLL_STORE_MS")) {
    korvel::app::commandSeams().watchStore =
        [interval = std::chrono::milliseconds(std::atoi(ms))](const std::string& store,
                                                             std::string& why) {
          why = "test";
          return std::shared_ptr<korvel::platform::StoreWatch>(
              korvel::platform::pollStore(store, interval));
        };
  }
  if (const char* url = std::getenv("KORVEL_TEST_UPDATE_BASE_URL"))
    korvel::update::setBaseURLForTesting(std::string(url));
  if (const char* ca = std::getenv("KORVEL_TEST_EXTRA_CA_FILE"))
    korvel::platform::setExtraCaFileForTesting(ca);
}
}  // namespace
#endif

namespace {

// The help text. ASCII only: it is printed before the console is set up for
// UTF-8 on Windows.
std::string usage() {
  using korvel::workspace::isWindows;
  const std::string home = isWindows ? "%USERPROFILE%" : "~";
  const char sep = isWindows ? '\\' : '/';
  auto at = [&](std::string rel) {
    for (char& c : rel) c = c == '/' ? sep : c;
    return home + sep + rel;
  };
  std::string out;
  out += "korvel " KORVEL_VERSION
         ": a full-screen terminal launcher and history browser for the\n"
         "claude CLI. Start it without arguments in a terminal.\n"
         "\n"
         "Usage: korvel [--version | --help]\n"
         "       korvel usage [--by day|project|session] [--since YYYY-MM-DD] [--json]\n"
         "         tokens and API-equivalent cost of the sessions, by day (default),\n"
         "         project or session; costs are estimates at list prices\n"
         "\n"
         "Keys:\n"
         "  1, 2          the workspace tab, the history tab\n"
         "  arrows, tab   move, switch panels (h j k l move too)\n"
         "  Enter         launch the workspace, resume the session\n"
         "  0, 3-9, Enter launch a workspace by its number (esc cancels); once a\n"
         "                number is typed, 1 and 2 are digits: 0 1 0 Enter is 10\n"
         "  space         mark workspaces for a joint launch\n"
         "  f, n, r       history: star, new session in its directory, rescan\n"
         "  a             history: keep the session (a copy in ~/.korvel/kept); again: let it go\n"
         "  d, y          history: move the session to the trash (any other key keeps it)\n"
         "  D             history: clean up many sessions (Enter trashes, esc leaves)\n"
         "  z             history: put the last deletion back\n"
         "                (the list also follows the store by itself; a session\n"
         "                written in the last two minutes is live: resuming asks)\n"
         "  p             history: pause or resume the AI summaries\n"
         "  /             history: find sessions (Enter also searches what was said)\n"
         "  v             history: read the session (q or esc goes back)\n"
         "  u             install the offered update\n"
         "  q, ctrl+c     quit\n"
         "\n"
         "Environment: NO_COLOR (no colours), TERM=dumb is refused.\n"
         "\n"
         "Files:\n";
  const std::pair<std::string, std::string> files[] = {
      {at(".korvel/config.yaml"), "the workspace catalogue (read only);"},
      {"", std::string("else config.yaml beside ") + (isWindows ? "korvel.exe" : "korvel")},
      {at(".korvel/session-cache.json"), "session details and AI summaries"},
      {at(".korvel/favorites.json"), "starred sessions"},
      {at(".korvel/kept"), "kept sessions' compressed copies"},
      {at(".claude/projects"), "claude's sessions (read; d and D move them to the trash);"},
      {"", std::string("or ") + (isWindows ? "%CLAUDE_CONFIG_DIR%" : "$CLAUDE_CONFIG_DIR") +
               sep + "projects when that is set"},
  };
  std::size_t w = 0;
  for (const auto& f : files) w = std::max(w, f.first.size());
  for (const auto& [path, what] : files) {
    out += "  " + path + std::string(w + 2 - path.size(), ' ') + what + "\n";
  }
  out += "\nTo configure workspaces, copy config.example.yaml";
  out += isWindows ? " (in korvel's sources)\nto " : "\n(installed in share/doc/korvel) to ";
  out += at(".korvel/config.yaml") + " and edit it.\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string arg = argv[1];
    if (arg == "usage") {
      // What the report was made from ends with the process, not freed first.
      std::shared_ptr<void> read;
      const int status = korvel::app::runUsageCommand(std::vector<std::string>(argv + 2, argv + argc), &read);
      std::fflush(nullptr);
      std::_Exit(status);
    }
    if (argc == 2 && arg == "--version") {
      std::fputs("korvel " KORVEL_VERSION "\n", stdout);
      return 0;
    }
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
      std::fputs(usage().c_str(), stdout);
      return 0;
    }
    const std::string what = argc == 2 ? "unknown argument: " + arg : "too many arguments";
    std::fputs(("korvel: " + what + "\n\n" + usage()).c_str(), stderr);
    return 2;
  }
  if (const std::string why = korvel::app::unusableTerminal(korvel::platform::getEnv("TERM"));
      !why.empty()) {
    std::fputs(why.c_str(), stderr);
    return 1;
  }
  korvel::tui::setColours(korvel::app::coloursWanted(korvel::platform::getEnv("NO_COLOR")));
#ifdef KORVEL_TEST_HOOKS
  applyTestHooks();
#endif
  korvel::workspace::InitData();
  // Temporary files of writes a killed korvel left behind (one still
  // writing holds its own and keeps it).
  if (auto home = korvel::platform::homeDir()) korvel::history::removeLeftoverTempFiles(*home);
  korvel::app::Model model = korvel::app::NewModel();
  const korvel::Error err = korvel::tui::Run(model);
  if (err) std::fprintf(stderr, "启动失败: %s\n", err.message().c_str());
  // Summaries already made are stored before anything is cut off: the cache
  // write under way, if any, is waited for (a few seconds at most), then
  // whatever is still queued is written here.
  korvel::app::flushSummaryStores(model);
  // Stars that could not be written yet get a last try.
  if (!model.history.unsavedFavorites.empty()) korvel::app::storeFavorites(model);
  // A content search still reading files is stopped and its workers joined.
  korvel::app::stopContentSearch(model);
  // So is the index refresh; it keeps the facts it found on the way.
  korvel::app::stopIndexRefresh(model);
  // Background work may still be running on its threads. A summary's
  // `claude -p` is stopped: its answer would never be stored, and it would
  // go on costing the user. A scan may be writing the cache, which it does
  // atomically, so it can end anywhere. What must not happen is static
  // destructors running beside either, so the process ends here.
  korvel::platform::stopRunningCaptures();
  std::fflush(nullptr);
  std::_Exit(err ? 1 : 0);
}
