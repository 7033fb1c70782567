// The summary queue as the user sees and steers it: its counts on the status
// line, the pause key, the `summaries` settings of the configuration, and the
// scan's progress, all driven through Update as the loop would.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>

#include "app/keys.h"
#include "app/render.h"
#include "app/schedule.h"
#include "model_fixture.h"
#include "platform/clock.h"
#include "support/ansi.h"

namespace korvel::app {
namespace {

using korvel::testing::stripAnsi;
using testing::CmdKind;
using testing::FakeServices;
using testing::makeProject;
using testing::SessionDraft;
using testing::TempHome;
using testing::TestCatalogue;

std::string path(const std::string& id) { return "/store/" + id + ".jsonl"; }

// The history help line's texts, without styles.
std::string helpText(const Model& m) {
  std::string out;
  for (const auto& part : renderHelp(m)) out += stripAnsi(part) + " ";
  return out;
}

class SummaryQueueTest : public ::testing::Test {
 protected:
  TestCatalogue catalogue;
  TempHome home;
  FakeServices fake;
  ScopedCommandSeams seams{fake.seams()};
  Model m = NewModel();
  // The command the loop would run next: a summary run (with the cache write
  // of the result before it, when there is one), or a cache write alone.
  tui::Cmd pending;

  SummaryQueueTest() {
    m.tab = Tab::History;
    m.width = 120;
    m.height = 30;
  }

  void scan(std::vector<history::ProjectPtr> projects, std::unordered_set<std::string> updated) {
    tui::Cmd cmd = m.Update(ScanCompleteMsg{std::move(projects), std::move(updated), {}});
    if (cmd) pending = std::move(cmd);
  }

  // Runs the pending command; a summary's result goes back into Update.
  void finish() {
    ASSERT_TRUE(pending) << "nothing in flight";
    tui::Cmd cmd = std::exchange(pending, {});
    std::optional<tui::Msg> msg = cmd();
    if (msg) pending = m.Update(*msg);
  }

  void key(const std::string& k) {
    tui::Cmd cmd = m.Update(tui::KeyMsg{k});
    if (cmd) {
      ASSERT_FALSE(pending) << "a second command while one is pending";
      pending = std::move(cmd);
    }
  }
};

// One queue from start to end: each step, then what the user sees.
TEST_F(SummaryQueueTest, CountsPauseResumeAndRescanAsTheModelSeesThem) {
  fake.answers[path("a1")] = {"总结一", {"c"}, {}};
  // a2: no answer at all (a failed run)
  fake.answers[path("a3")] = {"", {"ignored"}, {}};  // an empty answer
  fake.answers[path("a4")] = {"总结四", {"c"}, {}};
  fake.answers[path("a5")] = {"总结五", {}, {"p"}};
  auto first = std::vector<history::ProjectPtr>{makeProject("/w/a", {"a1", "a2", "a3", "a4"})};
  auto second = std::vector<history::ProjectPtr>{
      makeProject("/w/a", {"a1", "a2", "a3", "a4"}), makeProject("/w/b", {"a5"})};
  // The rescan's list keeps what was stored in the first.
  second[0]->Sessions = first[0]->Sessions;

  enum class Act { Scan, Finish, Key, Rescan };
  struct Step {
    const char* what;
    Act act;
    std::string status;   // the background part of the status line
    std::size_t runs;     // summary runs made so far
    std::string current;  // the session marked as being summarised
    std::string help;     // the pause key's help text; empty: not shown
  };
  const std::vector<Step> steps = {
      {"a scan reads a1 afresh: the queue starts", Act::Scan, " 摘要 0/4", 0, "a1", "p:pause"},
      {"a1 succeeds", Act::Finish, " 摘要 1/4", 1, "a2", "p:pause"},
      {"a2 fails: counted done", Act::Finish, " 摘要 2/4", 2, "a3", "p:pause"},
      {"pause with a3 in flight", Act::Key, " 摘要 2/4 paused", 2, "a3", "p:resume"},
      {"a3's empty answer lands: the next does not start", Act::Finish, " 摘要 3/4 paused", 3, "",
       "p:resume"},
      {"a rescan while paused adds a5 and starts nothing", Act::Rescan, " 摘要 3/5 paused", 3, "",
       "p:resume"},
      {"resume: a4 starts", Act::Key, " 摘要 3/5", 3, "a4", "p:pause"},
      {"a4 succeeds", Act::Finish, " 摘要 4/5", 4, "a5", "p:pause"},
      {"a5 succeeds: the queue ends", Act::Finish, "", 5, "", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    switch (s.act) {
      case Act::Scan:
        scan(first, {"a1"});
        break;
      case Act::Finish:
        finish();
        break;
      case Act::Key:
        key("p");
        break;
      case Act::Rescan:
        scan(second, {"a5"});
        break;
    }
    EXPECT_EQ(backgroundWorkText(m), s.status);
    EXPECT_EQ(fake.summarised.size(), s.runs);
    EXPECT_EQ(m.summaries.current, s.current);
    const std::string help = helpText(m);
    if (s.help.empty()) {
      EXPECT_EQ(help.find("p:"), std::string::npos) << help;
    } else {
      EXPECT_NE(help.find(s.help + " q:quit"), std::string::npos) << help;
    }
  }
  EXPECT_EQ(fake.summarised, (std::vector<std::string>{path("a1"), path("a2"), path("a3"),
                                                       path("a4"), path("a5")}))
      << "each once, in list order: failures are not retried";
  if (pending) finish();
  ASSERT_EQ(fake.saved.size(), 3u);
  EXPECT_EQ(fake.saved[0].id, "a1");
  EXPECT_EQ(fake.saved[1].id, "a4");
  EXPECT_EQ(fake.saved[2].id, "a5");
  EXPECT_FALSE(m.summaries.paused);
  EXPECT_EQ(m.summaries.total(), 0);
}

// Paused, the run in flight still lands and is stored; then no new run
// starts whatever comes: a paused queue's command is never a summary.
TEST_F(SummaryQueueTest, PausedQueueStartsNothingButStoresTheRunInFlight) {
  fake.answers[path("a1")] = {"总结一", {"c"}, {}};
  auto projects = std::vector<history::ProjectPtr>{makeProject("/w/a", {"a1", "a2", "a3"})};
  scan(projects, {"a1"});
  key("p");
  ASSERT_TRUE(pending);
  std::optional<tui::Msg> result = std::exchange(pending, {})();
  ASSERT_TRUE(result);
  tui::Cmd after = m.Update(*result);
  EXPECT_EQ(projects[0]->Sessions[0]->AISummary, "总结一") << "shown at once";
  ASSERT_TRUE(after) << "the cache write";
  EXPECT_EQ(testing::kindOf(after()), CmdKind::NoMessage) << "a write, and no summary after it";
  ASSERT_EQ(fake.saved.size(), 1u);
  EXPECT_EQ(fake.saved[0].id, "a1");

  // A rescan with files read afresh, while paused: still nothing runs.
  EXPECT_FALSE(m.Update(ScanCompleteMsg{projects, {"a2"}, {}}));
  EXPECT_EQ(fake.summarised.size(), 1u);
  EXPECT_EQ(backgroundWorkText(m), " 摘要 1/3 paused");
}

// Quitting while paused: nothing more runs, and the summary that landed
// after the pause is written by the flush at the end of the program.
TEST_F(SummaryQueueTest, QuittingWhilePausedStoresWhatLanded) {
  fake.answers[path("a1")] = {"总结一", {"c"}, {}};
  scan({makeProject("/w/a", {"a1", "a2"})}, {"a1"});
  key("p");
  std::optional<tui::Msg> result = std::exchange(pending, {})();
  ASSERT_TRUE(result);
  tui::Cmd neverRun = m.Update(*result);  // the writer the loop would have started
  EXPECT_EQ(testing::runKind(m.Update(tui::KeyMsg{"q"})), CmdKind::Quit);
  EXPECT_TRUE(fake.saved.empty());
  EXPECT_TRUE(flushSummaryStores(m, std::chrono::seconds(5)));
  ASSERT_EQ(fake.saved.size(), 1u);
  EXPECT_EQ(fake.saved[0].summary, "总结一");
  EXPECT_EQ(fake.summarised.size(), 1u);
  testing::runCmd(neverRun);
  EXPECT_EQ(fake.summarised.size(), 1u) << "no summary runs after the write";
}

TEST_F(SummaryQueueTest, PauseKeyWithoutAQueueDoesNothing) {
  scan({makeProject("/w/a", {SessionDraft("a1").summary("s").completed({"c"})})}, {});  // no queue
  key("p");
  EXPECT_FALSE(pending);
  EXPECT_FALSE(m.summaries.paused);
  EXPECT_EQ(backgroundWorkText(m), "");
  EXPECT_EQ(helpText(m).find("p:"), std::string::npos);
  // A later queue is not paused by the key pressed before it.
  scan({makeProject("/w/a", {"a1"})}, {"a1"});
  EXPECT_EQ(testing::runKind(pending), CmdKind::Summary);
}

// Why runs fail is said on the status line once, in claude's words, not at
// every session; a later, different reason is said too.
TEST_F(SummaryQueueTest, WhyRunsFailIsSaidOnce) {
  fake.answers[path("a1")].failure = "claude: Not logged in · Please run /login";
  fake.answers[path("a2")].failure = "claude: Not logged in · Please run /login";
  fake.answers[path("a3")].failure = "claude: exit status 2";
  scan({makeProject("/w/a", {"a1", "a2", "a3"})}, {});
  finish();
  EXPECT_EQ(m.launched, StatusMessage::failed("summary failed: claude: Not logged in · Please run /login"));
  m.launched = StatusMessage::done("something else meanwhile");
  finish();
  EXPECT_EQ(m.launched, StatusMessage::done("something else meanwhile")) << "the same reason is not said again";
  finish();
  EXPECT_EQ(m.launched, StatusMessage::failed("summary failed: claude: exit status 2"));
  EXPECT_EQ(fake.summarised.size(), 3u);
  EXPECT_EQ(backgroundWorkText(m), "");
}

// The session in flight is marked in the session list; no other is.
TEST_F(SummaryQueueTest, SessionBeingSummarisedIsMarkedInTheList) {
  scan({makeProject("/w/a", {SessionDraft("a1").first("first one"),
                             SessionDraft("a2").first("second one")})},
       {"a1"});
  m.history.FocusPanel = HistoryFocus::Sessions;
  const auto lines = sessColumnLines(m, 40, 10);
  std::vector<std::string> marked, unmarked;
  for (const auto& l : lines) {
    const std::string text = stripAnsi(l);
    if (text.find("first one") != std::string::npos) marked.push_back(text);
    if (text.find("second one") != std::string::npos) unmarked.push_back(text);
  }
  ASSERT_EQ(marked.size(), 1u);
  ASSERT_EQ(unmarked.size(), 1u);
  EXPECT_EQ(marked[0].rfind("~", 0), 0u) << marked[0];
  EXPECT_EQ(unmarked[0].rfind(" ", 0), 0u) << unmarked[0];
}

// ---- the summaries settings -------------------------------------------------

history::Instant daysAgo(int days) {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
  platform::nowUnix(sec, nsec);
  history::Instant t;
  t.sec = sec - static_cast<std::int64_t>(days) * 86400;
  return t;
}

TEST_F(SummaryQueueTest, SettingsChooseWhatIsSummarisedAndHow) {
  struct Case {
    const char* name;
    config::SummaryConfig settings;
    std::vector<std::string> runs;  // sessions summarised, in order
    std::string model;              // the model every run asked for
  };
  auto withAge = [](std::int64_t days) {
    config::SummaryConfig c;
    c.MaxAgeDays = days;
    return c;
  };
  auto withModel = [](std::string name) {
    config::SummaryConfig c;
    c.Model = std::move(name);
    return c;
  };
  config::SummaryConfig off;
  off.Background = false;
  const std::vector<Case> cases = {
      {"defaults: every age, claude's own model", {}, {"new", "old", "ended", "undated", "long"}, ""},
      {"off: no run", off, {}, ""},
      {"30 days: by the last activity (the last message or the file's writing, else the start); "
       "undated left out",
       withAge(30),
       {"new", "ended", "long"},
       ""},
      {"1 day", withAge(1), {"ended", "long"}, ""},
      {"the largest limit: every dated session",
       withAge(std::numeric_limits<std::int64_t>::max()),
       {"new", "old", "ended", "long"},
       ""},
      {"a model", withModel("claude-haiku-4-5"), {"new", "old", "ended", "undated", "long"},
       "claude-haiku-4-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServices f;
    ScopedCommandSeams scoped(f.seams());
    Model t = NewModel();
    t.summaries.settings = c.settings;
    auto p = makeProject("/w/a", {"new", "old", "ended", "undated", "long"});
    p->Sessions[0]->StartTime = daysAgo(3);
    p->Sessions[1]->StartTime = daysAgo(45);
    p->Sessions[1]->ModTime = daysAgo(44);
    p->Sessions[2]->StartTime = daysAgo(45);  // started long ago, last message now
    p->Sessions[2]->EndTime = daysAgo(0);
    // A long session whose lines read so far are old, and whose file was
    // written to today.
    p->Sessions[4]->StartTime = daysAgo(45);
    p->Sessions[4]->EndTime = daysAgo(45);
    p->Sessions[4]->ModTime = daysAgo(0);
    tui::Cmd cmd = t.Update(ScanCompleteMsg{{p}, {"new"}, {}});
    const std::string status = backgroundWorkText(t);
    if (c.runs.empty()) {
      EXPECT_EQ(status, "");
    } else {
      EXPECT_EQ(status, " 摘要 0/" + std::to_string(c.runs.size()));
    }
    for (int n = 0; cmd && n < 10; ++n) {
      std::optional<tui::Msg> msg = cmd();
      if (!msg) break;
      cmd = t.Update(*msg);
    }
    std::vector<std::string> want;
    for (const auto& id : c.runs) want.push_back(path(id));
    EXPECT_EQ(f.summarised, want);
    for (const auto& model : f.models) EXPECT_EQ(model, c.model);
    EXPECT_EQ(backgroundWorkText(t), "") << "the queue has ended";
  }
}

// The settings reach the model from the configuration file.
TEST_F(SummaryQueueTest, NewModelTakesTheConfiguredSettings) {
  const config::SummaryConfig saved = workspace::Summaries;
  workspace::Summaries.Background = false;
  workspace::Summaries.MaxAgeDays = 9;
  workspace::Summaries.Model = "opus";
  Model t = NewModel();
  workspace::Summaries = saved;
  EXPECT_FALSE(t.summaries.settings.Background);
  EXPECT_EQ(t.summaries.settings.MaxAgeDays, 9);
  EXPECT_EQ(t.summaries.settings.Model, "opus");
}

// ---- the scan's progress ----------------------------------------------------

// A scan that takes a while shows how far it has come, by the counter it
// keeps, until its result arrives; the texts around it stay.
TEST_F(SummaryQueueTest, SlowScanShowsItsProgressUntilItEnds) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake.scan.projects = {makeProject("/w/a", {SessionDraft("a1").summary("s").pending({"p"})})};
  fake.duringScan = [released](history::ScanProgress& p) {
    p.total = 9509;
    p.done = 4312;
    released.wait();
  };
  m.history.Loaded = true;
  tui::Cmd scanCmd = handleKey(m, "r");
  EXPECT_EQ(backgroundWorkText(m), "") << "nothing before the scan has run a while";
  std::optional<tui::Msg> msg = scanCmd();  // waits the quiet time, then reports
  ASSERT_TRUE(msg);
  ASSERT_NE(std::any_cast<ScanProgressMsg>(&*msg), nullptr);
  tui::Cmd poll = m.Update(*msg);
  EXPECT_EQ(backgroundWorkText(m), " scanning 4,312 / 9,509");
  ASSERT_TRUE(poll) << "the scan is polled on";

  release.set_value();
  msg = poll();
  // A busy machine may need another poll or two before the thread has ended.
  for (int n = 0; n < 50 && msg && std::any_cast<ScanProgressMsg>(&*msg); ++n) {
    msg = m.Update(*msg)();
  }
  ASSERT_TRUE(msg);
  ASSERT_NE(std::any_cast<ScanCompleteMsg>(&*msg), nullptr);
  m.Update(*msg);
  EXPECT_EQ(backgroundWorkText(m), "");
  EXPECT_EQ(m.launched, StatusMessage::done("refreshed: 1 projects, 1 sessions"));
}

// Progress of a scan that is no longer the latest is not shown, but the
// scan is still polled, so that its result arrives.
TEST_F(SummaryQueueTest, OnlyTheLatestScansProgressShows) {
  m.history.Loaded = true;
  handleKey(m, "r");
  handleKey(m, "r");
  auto scanHandle = std::make_shared<PendingScan>();
  tui::Cmd poll = m.Update(ScanProgressMsg{scanHandle, m.scanStatus.latest - 1, 5, 10});
  EXPECT_TRUE(poll);
  EXPECT_EQ(backgroundWorkText(m), "");
  m.Update(ScanProgressMsg{scanHandle, m.scanStatus.latest, 6, 10});
  EXPECT_EQ(backgroundWorkText(m), " scanning 6 / 10");
}

TEST(GroupThousands, CommasBetweenGroupsOfThree) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},         {999, "999"},           {1000, "1,000"},  {2000, "2,000"},
      {12345, "12,345"}, {1234567, "1,234,567"}, {-4312, "-4,312"},
      {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(groupThousands(n), want) << n;
}

}  // namespace
}  // namespace korvel::app
