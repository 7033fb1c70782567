// Background work scheduling: when scans start, what a scan result does, and
// the summary chain's rules, driven through Update as the loop would.
#include "app/schedule.h"

#include <gtest/gtest.h>

#include <future>

#include "app/commands.h"
#include "app/keys.h"
#include "app/navigation.h"
#include "history/favorites.h"
#include "model_fixture.h"

namespace korvel::app {
namespace {

using testing::CmdKind;
using testing::FakeServices;
using testing::makeProject;
using testing::runKind;
using testing::SessionDraft;
using testing::TempHome;
using testing::TestCatalogue;

class ScheduleTest : public ::testing::Test {
 protected:
  TestCatalogue catalogue;
  TempHome home;
  FakeServices fake;
  ScopedCommandSeams seams{fake.seams()};
  Model m = NewModel();

  // Runs a chain as the loop would: each command's message goes back into
  // Update until no command is left. Returns the number of commands run.
  int drain(tui::Cmd cmd) {
    int n = 0;
    while (cmd) {
      ++n;
      std::optional<tui::Msg> msg = cmd();
      if (!msg) break;
      cmd = m.Update(*msg);
      if (n > 100) ADD_FAILURE() << "the chain does not end";
      if (n > 100) break;
    }
    return n;
  }

  tui::Cmd scanDone(std::vector<history::ProjectPtr> projects,
                    std::unordered_set<std::string> updated) {
    return m.Update(ScanCompleteMsg{std::move(projects), std::move(updated), {}});
  }

  static std::string path(const std::string& id) { return "/store/" + id + ".jsonl"; }
  void answer(const std::string& id, std::string summary,
              std::vector<std::string> completed = {"c"}, std::vector<std::string> pending = {}) {
    fake.answers[path(id)] = {std::move(summary), std::move(completed), std::move(pending)};
  }
};

// ---- scan triggers --------------------------------------------------------------

TEST_F(ScheduleTest, OnTabSwitchLoadsOnlyTheFirstTime) {
  struct Case {
    const char* name;
    bool historyTab, loaded, scanning;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"history tab, nothing loaded", true, false, false, true},
      {"history tab, loading", true, false, true, false},
      {"history tab, loaded", true, true, false, false},
      {"history tab, refreshing", true, true, true, false},
      {"workspace tab", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model t = NewModel();
    t.tab = c.historyTab ? Tab::History : Tab::Workspace;
    t.history.Loaded = c.loaded;
    t.history.Scanning = c.scanning;
    tui::Cmd cmd = onTabSwitch(t);
    EXPECT_EQ(runKind(cmd), c.starts ? CmdKind::Scan : CmdKind::None);
    EXPECT_EQ(t.history.Scanning, c.scanning || c.starts);
  }
}

// Opened on the history tab, the first scan starts with no key; on the
// workspace tab it waits for the history tab.
TEST_F(ScheduleTest, TheFirstScanStartsAtOnceOnTheHistoryTab) {
  m.Init();
  EXPECT_TRUE(m.history.Scanning);
  Model onWorkspaces = NewModel();
  onWorkspaces.tab = Tab::Workspace;
  onWorkspaces.Init();
  EXPECT_FALSE(onWorkspaces.history.Scanning);
  EXPECT_EQ(fake.scans, 0) << "the scan runs on a worker";
}

TEST_F(ScheduleTest, ScanCommandCarriesTheScanResults) {
  fake.scan.projects = testing::twoProjects();
  fake.scan.updatedIDs = {"a2"};
  fake.scan.store = "/cfg/projects";
  fake.failedSummaries = {"b1"};
  auto msg = testing::runCmd(ScanSessionsCmd());
  ASSERT_TRUE(msg);
  const auto& scan = std::any_cast<const ScanCompleteMsg&>(*msg);
  EXPECT_EQ(scan.Projects, fake.scan.projects);
  EXPECT_EQ(scan.UpdatedIDs, fake.scan.updatedIDs);
  EXPECT_EQ(scan.Store, "/cfg/projects");
  EXPECT_EQ(scan.FailedSummaries, std::unordered_set<std::string>{"b1"});
  EXPECT_EQ(fake.scans, 1);
}

TEST_F(ScheduleTest, SummaryCommandCarriesItsSessionAndResults) {
  fake.answers["/s/x.jsonl"] = {"总结", {"a", "b"}, {"c"}};
  tui::Cmd cmd = generateSummaryCmd("/s/x.jsonl", "x");
  EXPECT_TRUE(fake.summarised.empty()) << "nothing runs until a worker runs it";
  auto msg = testing::runCmd(cmd);
  ASSERT_TRUE(msg);
  const auto& r = std::any_cast<const SummaryResultMsg&>(*msg);
  EXPECT_EQ(r.SessionID, "x");
  EXPECT_EQ(r.Summary, "总结");
  EXPECT_EQ(r.Completed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.Pending, (std::vector<std::string>{"c"}));
  EXPECT_EQ(fake.summarised, (std::vector<std::string>{"/s/x.jsonl"}));
}

// ---- scan results ---------------------------------------------------------------

TEST_F(ScheduleTest, ScanResultReplacesTheListAndReports) {
  testing::writeFile(history::favoritesPath(home.path()), "[\"b1\"]");
  m.history.Scanning = true;
  m.history.DirCursor = 7;
  m.history.SessCursor = 5;
  tui::Cmd cmd = scanDone(testing::twoProjects(), {});
  EXPECT_EQ(m.history.Projects.size(), 2u);
  EXPECT_TRUE(m.history.Loaded);
  EXPECT_FALSE(m.history.Scanning);
  // Cursors outside the new list are brought into it: the last row (工作空间),
  // which lists nothing.
  EXPECT_EQ(m.history.DirCursor, 5);
  EXPECT_EQ(m.history.SessCursor, 0);
  ASSERT_TRUE(m.history.Favorites.has_value());
  EXPECT_EQ(*m.history.Favorites, (std::unordered_set<std::string>{"b1"}));
  EXPECT_EQ(m.launched, StatusMessage::done("refreshed: 2 projects, 5 sessions"));
  EXPECT_EQ(runKind(cmd), CmdKind::Summary) << "the sessions lack summaries";
}

TEST_F(ScheduleTest, LoadedFavouritesAreNotReloaded) {
  testing::writeFile(history::favoritesPath(home.path()), "[\"b1\"]");
  m.history.Favorites = std::unordered_set<std::string>{"a1"};
  scanDone(testing::twoProjects(), {});
  EXPECT_EQ(*m.history.Favorites, (std::unordered_set<std::string>{"a1"}));
}

TEST_F(ScheduleTest, AnUnreadableStoreGivesAnEmptyLoadedTab) {
  m.history.Scanning = true;
  tui::Cmd cmd = scanDone({}, {});
  EXPECT_TRUE(m.history.Loaded);
  EXPECT_FALSE(m.history.Scanning);
  EXPECT_EQ(m.launched, StatusMessage::done("refreshed: 0 projects, 0 sessions"));
  EXPECT_FALSE(cmd);
  EXPECT_TRUE(m.history.Favorites.has_value());
}

TEST_F(ScheduleTest, TwoQuickScansApplyInTurn) {
  m.history.Loaded = true;
  m.tab = Tab::History;
  fake.scan.projects = {makeProject("/w/first", {"f1"})};
  tui::Cmd r1 = handleKey(m, "r");
  auto msg1 = testing::runCmd(r1);
  fake.scan.projects = {makeProject("/w/second", {"s1", "s2"})};
  tui::Cmd r2 = handleKey(m, "f5");
  auto msg2 = testing::runCmd(r2);
  EXPECT_EQ(fake.scans, 2);
  EXPECT_TRUE(m.history.Scanning);

  m.Update(*msg1);
  EXPECT_FALSE(m.history.Scanning) << "cleared by the first result although one still runs";
  EXPECT_EQ(m.history.Projects[0]->Dir, "/w/first");
  EXPECT_EQ(m.launched, StatusMessage::done("refreshed: 1 projects, 1 sessions"));
  m.Update(*msg2);
  EXPECT_FALSE(m.history.Scanning);
  EXPECT_EQ(m.history.Projects[0]->Dir, "/w/second");
  EXPECT_EQ(m.launched, StatusMessage::done("refreshed: 1 projects, 2 sessions"));
}

TEST_F(ScheduleTest, RescanThatShortensAListClampsAtNextUse) {
  scanDone(testing::twoProjects(), {});
  m.history.SessCursor = 4;  // b2 under 全部
  scanDone({makeProject("/w/a", {"a1", "a2"})}, {});
  // b2 is gone: the cursor is brought into the shorter list.
  ASSERT_TRUE(currentSession(m));
  EXPECT_EQ(currentSession(m)->ID, "a2");
  EXPECT_EQ(m.history.SessCursor, 1);
}

// ---- the staged start -----------------------------------------------------------

// A scan held at a point until released; released at the latest when the
// test ends, so that the scan's thread never outlives the fake it reads.
struct HeldScan {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool done = false;
  void go() {
    if (!done) release.set_value();
    done = true;
  }
  ~HeldScan() { go(); }
};

// The newest sessions come first, as their own copies, while the scan reads
// the rest; the whole list then takes their place. A cursor moved and a
// filter typed in between stay: the cursor on its session, wherever the
// whole list has it, the filter applied to the whole list. The summary
// queue and the index refresh wait for the whole list.
TEST_F(ScheduleTest, StagedScanShowsTheNewestThenTheWholeList) {
  // a1 was written last but started before a2, so the whole list has it
  // second in its directory.
  const std::vector<history::ProjectPtr> first = {makeProject("/w/a", {"a1"}), makeProject("/w/b", {"b1"})};
  fake.scan.projects = {makeProject("/w/a", {"a2", "a1"}), makeProject("/w/b", {"b1", "b2"})};
  HeldScan held;
  fake.duringScan = [&first, released = held.released](history::ScanProgress& p) {
    p.total = 4;
    p.done = 2;
    ASSERT_TRUE(p.firstPart) << "the scan command takes a first part";
    p.firstPart(first);
    released.wait();
  };
  m.tab = Tab::History;
  tui::Cmd scanCmd = onTabSwitch(m);
  std::optional<tui::Msg> msg = testing::runCmd(scanCmd);  // at once: the first part
  ASSERT_TRUE(msg && std::any_cast<ScanProgressMsg>(&*msg));
  ASSERT_TRUE(std::any_cast<ScanProgressMsg>(&*msg)->firstPart);
  tui::Cmd poll = m.Update(*msg);
  ASSERT_TRUE(poll) << "the scan is polled on";
  EXPECT_TRUE(m.history.Loaded);
  EXPECT_TRUE(m.history.Scanning);
  EXPECT_EQ(m.history.Projects, first);
  EXPECT_EQ(m.history.recent.size(), 2u);
  EXPECT_FALSE(m.summaries.running) << "the queue waits for the whole list";
  EXPECT_TRUE(fake.summarised.empty());

  m.history.DirCursor = 3;  // /w/a
  m.history.FocusPanel = HistoryFocus::Sessions;
  m.history.SessCursor = 0;  // a1
  handleKey(m, "/");
  handleKey(m, "a");  // /w/a's sessions only

  held.go();
  msg = poll();
  for (int n = 0; n < 50 && msg && std::any_cast<ScanProgressMsg>(&*msg); ++n) msg = m.Update(*msg)();
  ASSERT_TRUE(msg && std::any_cast<ScanCompleteMsg>(&*msg));
  tui::Cmd next = m.Update(*msg);
  EXPECT_FALSE(m.history.Scanning);
  EXPECT_FALSE(m.history.firstPartOnly);
  EXPECT_EQ(m.history.Projects, fake.scan.projects);
  ASSERT_TRUE(currentSession(m));
  EXPECT_EQ(currentSession(m)->ID, "a1");
  EXPECT_EQ(m.history.SessCursor, 1);
  EXPECT_EQ(m.history.filter.query, "a");
  EXPECT_TRUE(m.history.filter.editing);
  ASSERT_EQ(m.history.filter.shown.size(), 2u);
  EXPECT_EQ(m.history.filter.shown[0], (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(m.history.filter.shown[1].empty());
  EXPECT_EQ(runKind(next), CmdKind::Summary) << "the whole list starts the queue";
}

// A first part is shown only while nothing or a first part is: a rescan's
// never replaces a whole list, nor does an older scan's, nor one that
// comes after a whole list landed.
TEST_F(ScheduleTest, AFirstPartNeverReplacesAWholeList) {
  auto handle = std::make_shared<PendingScan>();
  const std::vector<history::ProjectPtr> part1 = {makeProject("/w/a", {"a1"})};
  const std::vector<history::ProjectPtr> part2 = {makeProject("/w/b", {"b1"})};
  startScan(m);
  const std::uint64_t older = m.scanStatus.latest;
  m.Update(ScanProgressMsg{handle, older, 1, 9, part1});
  EXPECT_EQ(m.history.Projects, part1);

  // r while the first part is on screen: a second scan.
  startScan(m);
  const std::uint64_t newer = m.scanStatus.latest;
  m.Update(ScanProgressMsg{handle, older, 2, 9, part2});
  EXPECT_EQ(m.history.Projects, part1) << "the older scan's";
  m.Update(ScanProgressMsg{handle, newer, 1, 9, part2});
  EXPECT_EQ(m.history.Projects, part2) << "the latest scan's, in place of a first part";

  scanDone(testing::twoProjects(), {});  // the older scan's whole list
  const auto whole = m.history.Projects;
  ASSERT_EQ(whole.size(), 2u);
  m.Update(ScanProgressMsg{handle, newer, 3, 9, part1});
  EXPECT_EQ(m.history.Projects, whole) << "after a whole list";

  startScan(m);  // a rescan of a whole list
  m.Update(ScanProgressMsg{handle, m.scanStatus.latest, 3, 9, part1});
  EXPECT_EQ(m.history.Projects, whole);
  EXPECT_TRUE(m.history.Scanning);
}

// ---- the summary chain ----------------------------------------------------------

TEST_F(ScheduleTest, WorkRules) {
  struct Case {
    SessionDraft draft;
    bool summary, detail;
  };
  const std::vector<Case> cases = {
      {SessionDraft("plain"), true, false},
      {SessionDraft("no-first").first(""), false, false},
      {SessionDraft("summarised").summary("s"), false, true},
      {SessionDraft("with-done").summary("s").completed({"x"}), false, false},
      {SessionDraft("with-todo").summary("s").pending({"y"}), false, false},
      {SessionDraft("summary-no-first").first("").summary("s"), false, true},
  };
  for (const auto& c : cases) {
    auto s = testing::makeSession(c.draft);
    EXPECT_EQ(needSummary(*s), c.summary) << c.draft.id;
    EXPECT_EQ(needDetail(*s), c.detail) << c.draft.id;
  }
}

// Which sessions a chain submits, and in which order, for one scan result.
TEST_F(ScheduleTest, SubmissionRulesAndOrder) {
  for (const char* id : {"a1", "a3", "b1", "b4", "c1"}) answer(id, std::string("sum-") + id);
  std::vector<history::ProjectPtr> projects = {
      makeProject("/w/a", {SessionDraft("a1"),                 // needs a summary
                           SessionDraft("a2").first(""),       // nothing to summarise
                           SessionDraft("a3").summary("old"),  // needs the lists
                           SessionDraft("a4").summary("old").completed({"done"})}),  // complete
      makeProject("/w/b",
                  {SessionDraft("b1"),
                   SessionDraft("b2").file(""),  // no file: passed over
                   SessionDraft("b3").first(
                       "分析以下Claude Code对话，用JSON输出：\n..."),  // korvel's own run
                   SessionDraft("b4").summary("old").pending({"todo"}).file("/store/b4.jsonl"),
                   SessionDraft("b5").summary("x").completed({"c"}).pending({"p"})}),
      makeProject("/w/c", {SessionDraft("c1")}),
  };
  drain(scanDone(projects, {"c1"}));
  EXPECT_EQ(fake.summarised,
            (std::vector<std::string>{path("a1"), path("a3"), path("b1"), path("c1")}));
  // Each result landed in its session and in the cache.
  EXPECT_EQ(projects[0]->Sessions[0]->AISummary, "sum-a1");
  EXPECT_EQ(projects[0]->Sessions[2]->AISummary, "sum-a3");
  EXPECT_EQ(projects[0]->Sessions[2]->Completed, (std::vector<std::string>{"c"}));
  ASSERT_EQ(fake.saved.size(), 4u);
  EXPECT_EQ(fake.saved[2].id, "b1");
  EXPECT_EQ(fake.saved[2].summary, "sum-b1");
  EXPECT_EQ(fake.saved[2].completed, (std::vector<std::string>{"c"}));
  EXPECT_TRUE(fake.saved[2].pending.empty());
  EXPECT_FALSE(m.summaries.running);
}

// A scan that takes every session from the cache (as the first after a
// restart does) goes on with every session that still needs a summary; one
// whose run failed on its file as it is now is passed over.
TEST_F(ScheduleTest, AllCacheScanGoesOnWithTheQueue) {
  m.summaries.failed = {"stale"};  // from an earlier scan: replaced by this one's
  ScanCompleteMsg msg{{makeProject("/w/a", {"a1", SessionDraft("done").summary("s").completed({"c"}),
                                            "failed", "stale"})},
                      {},
                      {}};
  msg.FailedSummaries = {"failed"};
  drain(m.Update(msg));
  EXPECT_EQ(fake.summarised, (std::vector<std::string>{path("a1"), path("stale")}));
  // Nothing left: the next scan from the cache starts nothing.
  EXPECT_FALSE(m.Update(msg));
  EXPECT_EQ(fake.summarised.size(), 2u);
}

TEST_F(ScheduleTest, OneSessionAtATime) {
  answer("a1", "s1");
  answer("a2", "s2");
  tui::Cmd first = scanDone({makeProject("/w/a", {"a1", "a2"})}, {"a1"});
  ASSERT_EQ(runKind(first), CmdKind::Summary);  // runs a1
  EXPECT_EQ(fake.summarised.size(), 1u) << "a chain step submits a single session";
}

TEST_F(ScheduleTest, FailedOrDetailLessAnswersAreNotAskedForAgain) {
  answer("a2", "", {"ignored"});  // failure: empty summary
  answer("a3", "fine", {}, {});   // a summary without lists: still needDetail
  auto projects = std::vector<history::ProjectPtr>{makeProject("/w/a", {"a2", "a3"})};
  int steps = drain(scanDone(projects, {"a2"}));
  EXPECT_EQ(fake.summarised, (std::vector<std::string>{path("a2"), path("a3")}));
  EXPECT_EQ(steps, 3) << "two summary runs, then the cache writer for a3; nothing after";
  EXPECT_EQ(projects[0]->Sessions[0]->AISummary, "") << "a failure is not stored";
  EXPECT_TRUE(projects[0]->Sessions[0]->Completed.empty());
  EXPECT_EQ(projects[0]->Sessions[1]->AISummary, "fine");
  ASSERT_EQ(fake.saved.size(), 1u) << "a failure is not written to the cache";
  EXPECT_EQ(fake.saved[0].id, "a3");

  // A later scan that takes them from the cache does not retry them.
  drain(scanDone(projects, {"other"}));
  EXPECT_EQ(fake.summarised.size(), 2u);
}

// A session whose file was read afresh is a new version of it: the scan has
// cleared its summary, and it is summarised again (once).
TEST_F(ScheduleTest, SessionReadAfreshIsSummarisedAgain) {
  answer("a1", "");
  drain(scanDone({makeProject("/w/a", {"a1"})}, {"a1"}));
  ASSERT_EQ(fake.summarised.size(), 1u);
  answer("a1", "second try");
  auto projects = std::vector<history::ProjectPtr>{makeProject("/w/a", {"a1"})};
  drain(scanDone(projects, {"a1"}));
  EXPECT_EQ(fake.summarised.size(), 2u);
  EXPECT_EQ(projects[0]->Sessions[0]->AISummary, "second try");
}

TEST_F(ScheduleTest, ResultForAVanishedSessionIsDropped) {
  answer("a1", "late");
  tui::Cmd running = scanDone({makeProject("/w/a", {"a1"})}, {"a1"});
  ASSERT_TRUE(running);
  auto result = running();  // a1's summary is being made ...
  // ... while a rescan replaces the list without a1.
  auto fresh = std::vector<history::ProjectPtr>{
      makeProject("/w/b", {SessionDraft("b1").summary("s").completed({"x"})})};
  EXPECT_FALSE(scanDone(fresh, {"b1"})) << "the running chain continues; no second one";
  tui::Cmd next = m.Update(*result);
  EXPECT_FALSE(next);
  EXPECT_TRUE(fake.saved.empty());
  EXPECT_EQ(fresh[0]->Sessions[0]->AISummary, "s");
  EXPECT_FALSE(m.summaries.running);
}

TEST_F(ScheduleTest, OneChainAtATimeAndItWalksTheNewList) {
  for (const char* id : {"a1", "a2", "n1"}) answer(id, std::string("sum-") + id);
  tui::Cmd running = scanDone({makeProject("/w/a", {"a1", "a2"})}, {"a1"});
  ASSERT_TRUE(running);
  EXPECT_TRUE(m.summaries.running);
  auto result = running();  // a1 in flight

  // A second scan with updates lands while a1 runs: no second chain.
  auto second = std::vector<history::ProjectPtr>{makeProject("/w/a", {"a1", "a2"}),
                                                 makeProject("/w/n", {"n1"})};
  EXPECT_FALSE(scanDone(second, {"n1"}));

  // The running chain goes on over the new list.
  drain(m.Update(*result));
  EXPECT_EQ(fake.summarised, (std::vector<std::string>{path("a1"), path("a2"), path("n1")}));
  EXPECT_EQ(second[0]->Sessions[0]->AISummary, "sum-a1") << "applied to the list on show";
  EXPECT_EQ(second[1]->Sessions[0]->AISummary, "sum-n1");

  // With the chain ended, the next scan with updates starts a new one.
  auto third = std::vector<history::ProjectPtr>{makeProject("/w/z", {"z1"})};
  EXPECT_EQ(runKind(scanDone(third, {"z1"})), CmdKind::Summary);
}

TEST_F(ScheduleTest, ApplySummaryStoresInTheFirstSessionWithTheID) {
  auto projects = testing::twoProjects();
  m.history.Projects = projects;
  testing::runCmd(applySummary(m, "b2", "总结", {"x"}, {"y"}));
  EXPECT_EQ(projects[1]->Sessions[1]->AISummary, "总结");
  EXPECT_EQ(projects[1]->Sessions[1]->Completed, (std::vector<std::string>{"x"}));
  EXPECT_EQ(projects[1]->Sessions[1]->Pending, (std::vector<std::string>{"y"}));
  ASSERT_EQ(fake.saved.size(), 1u);
  EXPECT_EQ(fake.saved[0].id, "b2");
  EXPECT_EQ(fake.saved[0].pending, (std::vector<std::string>{"y"}));

  EXPECT_FALSE(applySummary(m, "b2", "", {"z"}, {}));
  EXPECT_EQ(projects[1]->Sessions[1]->AISummary, "总结") << "an empty summary changes nothing";
  EXPECT_EQ(fake.saved.size(), 1u);
  EXPECT_EQ(fake.queue->size(), 0u);
}

// The cache write (a load and a save of the whole cache) never runs on the
// loop: Update shows the summary at once and queues it; the command it
// returns writes it on a worker before asking for the next summary.
TEST_F(ScheduleTest, SummaryIsShownAtOnceAndWrittenByAWorker) {
  answer("a2", "sum-a2");
  auto projects = std::vector<history::ProjectPtr>{makeProject("/w/a", {"a1", "a2"})};
  m.history.Projects = projects;
  tui::Cmd cmd = m.Update(SummaryResultMsg{"a1", "sum-a1", {"done"}, {"todo"}});
  EXPECT_EQ(projects[0]->Sessions[0]->AISummary, "sum-a1");
  EXPECT_EQ(projects[0]->Sessions[0]->Pending, (std::vector<std::string>{"todo"}));
  EXPECT_TRUE(fake.saved.empty()) << "written on the loop";
  EXPECT_EQ(fake.queue->size(), 1u);

  auto msg = testing::runCmd(cmd);
  ASSERT_EQ(fake.saved.size(), 1u);
  EXPECT_EQ(fake.saved[0].id, "a1");
  EXPECT_EQ(fake.saved[0].completed, (std::vector<std::string>{"done"}));
  EXPECT_EQ(testing::kindOf(msg), CmdKind::Summary) << "the chain goes on after the write";
  EXPECT_EQ(fake.summarised, (std::vector<std::string>{path("a2")}));
}

// Summaries that arrive before the writer has taken the queue go out in one
// write; once it has finished, the next summary asks for a writer again.
TEST_F(ScheduleTest, SummariesArrivingTogetherAreWrittenInOneBatch) {
  m.history.Projects = {makeProject("/w/a", {"a1", "a2", "a3", "a4"})};
  m.summaries.submitted = {"a1", "a2", "a3", "a4"};  // nothing left for the chain
  tui::Cmd writer = m.Update(SummaryResultMsg{"a1", "s1", {}, {}});
  ASSERT_TRUE(writer);
  EXPECT_FALSE(m.Update(SummaryResultMsg{"a2", "s2", {}, {}})) << "one writer at a time";
  EXPECT_FALSE(m.Update(SummaryResultMsg{"a3", "s3", {}, {}}));
  testing::runCmd(writer);
  EXPECT_EQ(fake.batches, (std::vector<std::size_t>{3}));
  ASSERT_EQ(fake.saved.size(), 3u);
  EXPECT_EQ(fake.saved[2].summary, "s3");

  tui::Cmd next = m.Update(SummaryResultMsg{"a4", "s4", {}, {}});
  ASSERT_TRUE(next) << "the writer has ended: a new one is asked for";
  testing::runCmd(next);
  EXPECT_EQ(fake.batches, (std::vector<std::size_t>{3, 1}));
}

// Quitting: a summary whose writer never ran and one held back for a scan
// still running are both written by the flush at the end of the program.
TEST_F(ScheduleTest, FlushAtExitWritesEverythingNotYetStored) {
  m.tab = Tab::History;
  m.history.Projects = {makeProject("/w/a", {"a1", "a2"})};
  m.summaries.submitted = {"a1", "a2"};
  tui::Cmd neverRun = m.Update(SummaryResultMsg{"a1", "s1", {}, {}});
  ASSERT_TRUE(neverRun);
  ASSERT_TRUE(handleKey(m, "r"));  // a scan starts and never reports
  EXPECT_FALSE(m.Update(SummaryResultMsg{"a2", "s2", {}, {}}));
  EXPECT_TRUE(fake.saved.empty());

  EXPECT_TRUE(flushSummaryStores(m, std::chrono::seconds(5)));
  ASSERT_EQ(fake.saved.size(), 2u);
  EXPECT_EQ(fake.saved[0].id, "a1");
  EXPECT_EQ(fake.saved[1].id, "a2");
  EXPECT_EQ(fake.batches, (std::vector<std::size_t>{2}));
  EXPECT_TRUE(m.summaries.deferred.empty());
  testing::runCmd(neverRun);  // a writer starting after all finds nothing
  EXPECT_EQ(fake.saved.size(), 2u);
}

// The scan rewrites the session cache from its worker; a summary that lands
// while a scan runs is written only once no scan is running, and the scan's
// list (built from the cache before the summary existed) gets it as well.
TEST_F(ScheduleTest, CacheWritesWaitForRunningScans) {
  m.tab = Tab::History;
  answer("a1", "sum-a1");
  tui::Cmd chain = scanDone({makeProject("/w/a", {"a1", SessionDraft("a2").first("")})}, {"a1"});
  auto result = chain();

  // Two rescans start while a1 is summarised.
  fake.scan.projects = {makeProject("/w/a", {"a1", SessionDraft("a2").first("")})};
  auto scan1 = testing::runCmd(handleKey(m, "r"));
  fake.scan.projects = {makeProject("/w/a", {"a1", SessionDraft("a2").first("")})};
  auto scan2 = testing::runCmd(handleKey(m, "r"));

  EXPECT_FALSE(m.Update(*result)) << "nothing else needs work";
  EXPECT_EQ(m.history.Projects[0]->Sessions[0]->AISummary, "sum-a1");
  EXPECT_TRUE(fake.saved.empty()) << "held while scans run";

  m.Update(*scan1);
  EXPECT_EQ(m.history.Projects[0]->Sessions[0]->AISummary, "sum-a1") << "the new list gets it";
  EXPECT_TRUE(fake.saved.empty()) << "one scan still runs";

  testing::runCmd(m.Update(*scan2));
  EXPECT_EQ(m.history.Projects[0]->Sessions[0]->AISummary, "sum-a1");
  ASSERT_EQ(fake.saved.size(), 1u);
  EXPECT_EQ(fake.saved[0].id, "a1");
  EXPECT_EQ(fake.saved[0].summary, "sum-a1");
  EXPECT_EQ(fake.summarised.size(), 1u) << "not summarised again";

  // With no scan running, a summary is written at once.
  answer("a3", "sum-a3");
  drain(scanDone({makeProject("/w/a", {"a3"})}, {"a3"}));
  ASSERT_EQ(fake.saved.size(), 2u);
  EXPECT_EQ(fake.saved[1].id, "a3");
}

// A held summary whose file the scan read afresh describes an older
// conversation: it is neither written nor shown, and the session is
// summarised again.
TEST_F(ScheduleTest, HeldSummaryOfAChangedFileIsDropped) {
  m.tab = Tab::History;
  answer("a1", "old-version");
  tui::Cmd chain = scanDone({makeProject("/w/a", {"a1"})}, {"a1"});
  auto result = chain();
  fake.scan.projects = {makeProject("/w/a", {"a1"})};
  fake.scan.updatedIDs = {"a1"};
  auto rescan = testing::runCmd(handleKey(m, "r"));
  m.Update(*result);

  answer("a1", "new-version");
  drain(m.Update(*rescan));  // a1 was read afresh by this scan
  ASSERT_EQ(fake.summarised.size(), 2u);
  EXPECT_EQ(m.history.Projects[0]->Sessions[0]->AISummary, "new-version");
  ASSERT_EQ(fake.saved.size(), 1u);
  EXPECT_EQ(fake.saved[0].summary, "new-version");
}

}  // namespace
}  // namespace korvel::app
