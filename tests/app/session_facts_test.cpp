// Whole-file facts (message count, last time) reaching the model from the
// index refresh: which sessions take them, and a long session shown with
// the scanner's values before the refresh and its whole file's after it,
// in the list's detail and the reader's header.
#include <gtest/gtest.h>

#include <deque>

#include "app/commands.h"
#include "app/reader.h"
#include "app/render.h"
#include "app/schedule.h"
#include "history/rfc3339.h"
#include "history/scan.h"
#include "model_fixture.h"
#include "support/temp_home.h"
#include "view_fixture.h"

namespace korvel::app {
namespace {

using testing::FakeServices;
using testing::makeProject;
using korvel::testing::TempHome;
using viewtest::stripAll;

class StubRefresh : public ContentSearchRun {
 public:
  void cancel() override {}
  std::vector<history::SearchHit> takeHits() override { return {}; }
  history::SearchProgress progress() const override { return {}; }
  bool waitForNews(std::chrono::milliseconds) override { return false; }
};

history::Instant instant(std::int64_t sec) {
  history::Instant t;
  t.sec = sec;
  return t;
}

platform::FileTime fileTime(const history::Instant& t) { return {t.sec, t.nsec}; }

// Facts apply to a session listed from the version of the file they were
// found in, and to no other; the model waits for more while the refresh is
// its own and not done.
TEST(IndexFacts, ApplyOnlyToTheVersionOfTheFileListed) {
  Model m = NewModel();
  m.history.Projects = {makeProject("/w/a", {"same", "changed"})};
  for (const auto& s : m.history.Projects[0]->Sessions) {
    s->MsgCount = 5;
    s->EndTime = instant(1000);
    s->ModTime = instant(2000);
  }
  auto run = std::make_shared<StubRefresh>();
  m.history.indexRefresh = run;
  const history::SessionFacts whole{900, instant(1900), {}};
  IndexFactsMsg msg;
  msg.run = run;
  msg.facts = {{"same", fileTime(instant(2000)), whole, {}},
               {"changed", fileTime(instant(2001)), whole, {}},  // written again since the scan
               {"unlisted", fileTime(instant(2000)), whole, {}}};
  EXPECT_TRUE(m.Update(msg)) << "waits for more";
  const auto& same = *m.history.Projects[0]->Sessions[0];
  const auto& changed = *m.history.Projects[0]->Sessions[1];
  EXPECT_EQ(same.MsgCount, 900);
  EXPECT_EQ(same.EndTime.sec, 1900);
  EXPECT_EQ(changed.MsgCount, 5);
  EXPECT_EQ(changed.EndTime.sec, 1000);

  msg.facts.clear();
  msg.done = true;
  EXPECT_FALSE(m.Update(msg)) << "done";
  msg.done = false;
  msg.run = std::make_shared<StubRefresh>();
  EXPECT_FALSE(m.Update(msg)) << "a replaced refresh's last report";
}

std::string stamp(int second) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2025-01-01T%02d:%02d:%02dZ", second / 3600, second / 60 % 60, second % 60);
  return buf;
}

// `turns` turns of three lines: a user message, an assistant reply and a
// tool result, line i stamped i seconds after midnight.
std::string conversation(int turns) {
  std::string out;
  for (int t = 0; t < turns; ++t) {
    out += R"({"type":"user","cwd":"/w/long","timestamp":")" + stamp(3 * t) +
           R"(","message":{"role":"user","content":"question"}})" "\n";
    out += R"({"type":"assistant","timestamp":")" + stamp(3 * t + 1) +
           R"(","message":{"role":"assistant","content":[{"type":"text","text":"answer"}]}})" "\n";
    out += R"({"type":"user","timestamp":")" + stamp(3 * t + 2) +
           R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"ok"}]}})"
           "\n";
  }
  return out;
}

std::string headerCount(ReaderState& r) {
  for (const auto& [pos, row] : screenRows(r)) {
    if (row.text.rfind("  msgs", 0) == 0) return row.text.substr(0, row.text.find(" ·"));
  }
  return "none";
}

bool detailSays(Model& m, const std::string& text) {
  for (const auto& line : stripAll(detailColumnLines(m, 40, 20))) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A 3,000-line session through the model with the real scan and refresh.
TEST(IndexFacts, ALongSessionShowsItsWholeFileOnceTheRefreshHasReadIt) {
  TempHome home;
  korvel::testing::writeFile(home.at(".claude/projects/-w-long/long.jsonl"), conversation(1000));
  FakeServices f;
  CommandSeams seams = f.seams();
  seams.startIndexRefresh = realCommandSeams().startIndexRefresh;
  ScopedCommandSeams scoped(seams);
  Model m = NewModel();
  m.width = 120;
  m.height = 30;
  m.history.Favorites.emplace();
  const history::ScanResult scan = history::scanAllProjects();
  std::deque<tui::Cmd> cmds{m.Update(ScanCompleteMsg{scan.projects, scan.updatedIDs, {}})};
  ASSERT_EQ(m.history.Projects.size(), 1u);
  const history::SessionPtr s = m.history.Projects[0]->Sessions[0];
  const std::int64_t scanned = s->MsgCount;
  EXPECT_LT(scanned, 400);  // the scanner's: about 500 lines
  m.history.FocusPanel = HistoryFocus::Sessions;
  EXPECT_TRUE(detailSays(m, "msgs " + std::to_string(scanned)));
  cmds.push_back(openReader(m, s));
  ASSERT_TRUE(m.reader);
  EXPECT_EQ(headerCount(*m.reader), "  msgs   " + std::to_string(scanned));

  for (int n = 0; !cmds.empty() && n < 1000; ++n) {
    tui::Cmd cmd = std::move(cmds.front());
    cmds.pop_front();
    if (!cmd) continue;
    std::optional<tui::Msg> msg = cmd();
    if (!msg) continue;
    if (auto* batch = std::any_cast<tui::BatchMsg>(&*msg)) {
      for (auto& c : batch->cmds) cmds.push_back(std::move(c));
      continue;
    }
    cmds.push_back(m.Update(*msg));
  }
  EXPECT_EQ(s->MsgCount, 2000);
  EXPECT_EQ(history::formatRFC3339(s->EndTime), stamp(2999));
  EXPECT_TRUE(detailSays(m, "msgs 2000"));
  EXPECT_EQ(headerCount(*m.reader), "  msgs   2000");
}

}  // namespace
}  // namespace korvel::app
