// The model's loop: construction, Init, the Update dispatch, the view record
// and the self-update state machine.
#include "app/model.h"

#include <gtest/gtest.h>

#include "app/commands.h"
#include "model_fixture.h"
#include "support/ansi.h"

namespace korvel::app {
namespace {

using testing::CmdKind;
using testing::FakeServices;
using testing::kindOf;
using testing::runCmd;
using testing::TestCatalogue;

// Each test gets its own catalogue and fake services. The model's commands reach the fakes through
// the seams, so the fake's counters and canned results stand in for real scans, checks and
// downloads.
class ModelTest : public ::testing::Test {
 protected:
  TestCatalogue catalogue;
  FakeServices fake;
  // Declared after fake on purpose: members are built in order and destroyed in reverse, so the
  // fake exists before its seams are taken and is still there when the seams go.
  ScopedCommandSeams seams{fake.seams()};
};

TEST_F(ModelTest, NewModelOpensOnTheHistoryTabWithNothingLoaded) {
  Model m = NewModel();
  EXPECT_EQ(m.tab, Tab::History);
  EXPECT_TRUE(m.IsHistoryTab());
  EXPECT_TRUE(m.selected.empty());
  EXPECT_EQ(m.cursor, 0);
  EXPECT_EQ(m.wsFocus, WorkspaceFocus::Groups);
  EXPECT_EQ(m.wsTabCur, 0);
  // Zero stands for a size not yet known. View shows its loading text until a WindowSizeMsg
  // arrives.
  EXPECT_EQ(m.width, 0);
  EXPECT_FALSE(m.history.Loaded);
  EXPECT_FALSE(m.history.Scanning);
  EXPECT_FALSE(m.history.Favorites.has_value());
  EXPECT_FALSE(m.update.Checking);
  EXPECT_EQ(fake.scans, 0);
}

TEST_F(ModelTest, IsHistoryTabFollowsTheTabWhateverTheGroup) {
  Model m = NewModel();
  // The group is varied under both tabs, so a result that leaned on activeGroup instead of tab
  // would fail for some g.
  for (std::int64_t g = 0; g < TestCatalogue::G; ++g) {
    m.activeGroup = g;
    m.tab = Tab::Workspace;
    EXPECT_FALSE(m.IsHistoryTab()) << g;
    m.tab = Tab::History;
    EXPECT_TRUE(m.IsHistoryTab()) << g;
  }
}

TEST_F(ModelTest, ResetCursorEmptiesCursorAndBufferOnly) {
  Model m = NewModel();
  // Every field gets a value other than the one NewModel gives it, so a reset that cleared too
  // much would show as clearly as one that cleared too little.
  m.activeGroup = 1;
  m.cursor = 2;
  m.inputBuf = "35";
  m.wsFocus = WorkspaceFocus::Workspaces;
  m.wsTabCur = 1;
  m.resetCursor();
  EXPECT_EQ(m.cursor, 0);
  EXPECT_EQ(m.inputBuf, "");
  EXPECT_EQ(m.activeGroup, 1);
  EXPECT_EQ(m.wsFocus, WorkspaceFocus::Workspaces);
  EXPECT_EQ(m.wsTabCur, 1);
}

TEST_F(ModelTest, InitStartsTheUpdateCheck) {
  Model m = NewModel();
  m.tab = Tab::Workspace;  // on the history tab the first scan starts too
  tui::Cmd cmd = m.Init();
  EXPECT_TRUE(m.update.Checking);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(fake.checks, 0) << "the check runs on a worker, not in Init";

  // Nothing newer: no message at all, and Checking stays.
  EXPECT_EQ(kindOf(runCmd(cmd)), CmdKind::NoMessage);
  // The count moves from 0 to 1 when runCmd executes the command, which shows that Init merely
  // built it.
  EXPECT_EQ(fake.checks, 1);

  // The fake now has an offer. The second Init below is called while Checking is still true from
  // the first, and it must still return a working check.
  fake.offer = update::Offer{"0.2.0", "notes", "https://u.example/k", "abc123", 4096};
  auto msg = runCmd(m.Init());
  // This has to be an ASSERT: the reference form of any_cast below throws if the message holds
  // another type.
  ASSERT_EQ(kindOf(msg), CmdKind::UpdateCheck);
  const auto& avail = std::any_cast<const UpdateAvailableMsg&>(*msg);
  EXPECT_EQ(avail.NewVersion, "0.2.0");
  EXPECT_EQ(avail.Changelog, "notes");
  EXPECT_EQ(avail.DownloadURL, "https://u.example/k");
  EXPECT_EQ(avail.SHA256, "abc123");
  EXPECT_EQ(avail.FileSize, 4096);
}

TEST_F(ModelTest, ViewBeforeTheFirstSizeIsTheLoadingText) {
  Model m = NewModel();
  tui::View v = m.View();
  EXPECT_EQ(v.content, "loading...");
  EXPECT_TRUE(v.altScreen);
  EXPECT_EQ(v.mouse, tui::MouseMode::CellMotion);
  EXPECT_EQ(v.windowTitle, "KORVEL");
}

TEST_F(ModelTest, WindowSizeIsStoredAndTheViewLeavesLoading) {
  Model m = NewModel();
  EXPECT_FALSE(m.Update(tui::WindowSizeMsg{80, 24}));
  EXPECT_EQ(m.width, 80);
  EXPECT_EQ(m.height, 24);
  EXPECT_NE(m.View().content, "loading...");
  m.Update(tui::WindowSizeMsg{120, 40});
  EXPECT_EQ(m.width, 120);
  EXPECT_EQ(m.height, 40);
}

// Events the model does not handle change nothing and start nothing (the
// mouse has tests of its own).
TEST_F(ModelTest, OtherEventsAreIgnored) {
  // The paste holds characters that are bindings when pressed: "q" quits, so a paste handled as
  // typing would return a command. The other two are a type Update has no case for and a message
  // holding nothing at all.
  const std::vector<std::pair<const char*, tui::Msg>> events = {
      {"paste", tui::PasteMsg{"q2r"}},
      {"unknown", std::string("stray")},
      {"empty", tui::Msg{}},
  };
  for (const auto& [name, ev] : events) {
    Model m = NewModel();
    m.history.Projects = testing::twoProjects();
    // Moved off its starting value so that an event which resets the cursor is noticed.
    m.history.DirCursor = 2;
    m.Update(tui::WindowSizeMsg{80, 24});
    EXPECT_FALSE(m.Update(ev)) << name;
    EXPECT_TRUE(m.IsHistoryTab()) << name;
    EXPECT_EQ(m.history.DirCursor, 2) << name;
    EXPECT_EQ(m.history.FocusPanel, HistoryFocus::Dirs) << name;
    EXPECT_FALSE(m.history.Scanning) << name;
    EXPECT_EQ(m.width, 80) << name;
  }
}

TEST_F(ModelTest, KeyPressesGoToTheKeyHandling) {
  Model m = NewModel();
  EXPECT_EQ(testing::runKind(m.Update(tui::KeyMsg{"q"})), CmdKind::Quit);
  m.Update(tui::KeyMsg{"1"});
  EXPECT_FALSE(m.IsHistoryTab());
  EXPECT_EQ(m.activeGroup, 0);
  // Loaded is still false in this model, so switching to the history tab starts the first scan.
  // With Loaded set, the same key returns no command.
  EXPECT_EQ(testing::runKind(m.Update(tui::KeyMsg{"2"})), CmdKind::Scan);
  EXPECT_TRUE(m.IsHistoryTab());
}

// The status message stays on every frame until the next key press, however
// many frames background messages cause first (a summary that fails redraws
// within milliseconds); that key removes it and still does its own work.
TEST_F(ModelTest, StatusMessageLastsUntilTheNextKeyPress) {
  // A type local to this test, so Update cannot have a branch for it.
  struct Tick {};
  struct Case {
    const char* name;
    tui::Msg msg;
  };
  const std::vector<Case> cases = {
      {"summary done", SummaryResultMsg{"a1", "总结", {"done"}, {}}},
      {"summary failed", SummaryResultMsg{"a2", "", {}, {}}},
      {"scan complete", ScanCompleteMsg{testing::twoProjects(), {}, {}}},
      {"window size", tui::WindowSizeMsg{100, 30}},
      {"update offered", UpdateAvailableMsg{"9.9.9", "", "https://u.example/k", "ab", 1}},
      {"update failed", UpdateErrorMsg{Error("offline")}},
      {"unknown message", Tick{}},
  };
  const std::string status = "refreshed: 2 projects, 5 sessions";
  testing::TempHome home;  // the scan result loads the favourites
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = NewModel();
    m.Update(tui::WindowSizeMsg{80, 24});
    m.Update(ScanCompleteMsg{testing::twoProjects(), {"a1"}, {}});
    ASSERT_NE(m.View().content.find(status), std::string::npos);
    // Three rounds rather than one, because a message that survived a single redraw and then
    // vanished would pass a shorter check. The scan row carries the same projects, so its own
    // status text would read the same.
    for (int frame = 0; frame < 3; ++frame) {
      m.Update(c.msg);
      EXPECT_NE(m.View().content.find(status), std::string::npos) << "frame " << frame;
    }
    // Compares the whole StatusMessage, so its done kind must survive as well as its text.
    EXPECT_EQ(m.launched, StatusMessage::done(status));

    // Guards the next step: the move from 0 to 1 proves that "j" worked only if no background
    // message has moved the cursor first.
    ASSERT_EQ(m.history.DirCursor, 0);
    m.Update(tui::KeyMsg{"j"});
    EXPECT_EQ(m.history.DirCursor, 1) << "the key did its own work";
    EXPECT_TRUE(m.launched.empty());
    EXPECT_EQ(m.View().content.find(status), std::string::npos);
  }
}

TEST_F(ModelTest, ScanAndSummaryMessagesAreDispatched) {
  Model m = NewModel();
  // The second field lists the session ids that need a summary. With "a1" in it, handling the scan
  // returns a summary command straight away.
  ScanCompleteMsg scan{testing::twoProjects(), {"a1"}, {}};
  testing::TempHome home;  // the scan result loads the favourites
  tui::Cmd next = m.Update(scan);
  EXPECT_TRUE(m.history.Loaded);
  EXPECT_EQ(m.launched.text, "refreshed: 2 projects, 5 sessions");
  ASSERT_EQ(testing::runKind(next), CmdKind::Summary);

  // The result is matched to its session by id: "a1" is the first session of the first project,
  // which is where the summary text is expected.
  tui::Cmd after = m.Update(SummaryResultMsg{"a1", "总结", {"done"}, {}});
  EXPECT_EQ(m.history.Projects[0]->Sessions[0]->AISummary, "总结");
  EXPECT_EQ(testing::runKind(after), CmdKind::Summary) << "the chain asks for the next session";
}

// The self-update as a state machine: each row is a run of events from a
// fresh model, and the state and command the last event leaves.
struct UpdateStep {
  enum Kind { Available, KeyU, Complete, Failed } kind;
  // Text of the error sent by a Failed step. The other kinds ignore it.
  const char* err = "";
};

struct UpdateCase {
  const char* name;
  std::vector<UpdateStep> steps;
  // Kind of the command returned by the last step alone; commands from earlier steps are dropped
  // without being run.
  CmdKind lastCmd;
  // Flags after the last step. In the table updating comes only with available, and done only once
  // both are cleared.
  bool available, updating, done;
  std::string error;  // "" = none
};

TEST_F(ModelTest, SelfUpdateStateMachine) {
  using S = UpdateStep;
  // Take "success after a failure": the offer sets available, "u" sets updating, Failed "a" clears
  // updating but keeps the offer, the second "u" starts again, and Complete clears both flags and
  // sets done. The error "a" remains even then, so done and error can be set together.
  const std::vector<UpdateCase> cases = {
      {"u before any offer", {{S::KeyU}}, CmdKind::None, false, false, false, ""},
      {"offer arrives", {{S::Available}}, CmdKind::None, true, false, false, ""},
      {"u on an offer starts it",
       {{S::Available}, {S::KeyU}},
       CmdKind::SelfUpdate,
       true,
       true,
       false,
       ""},
      {"u while updating does nothing",
       {{S::Available}, {S::KeyU}, {S::KeyU}},
       CmdKind::None,
       true,
       true,
       false,
       ""},
      {"success",
       {{S::Available}, {S::KeyU}, {S::Complete}},
       CmdKind::None,
       false,
       false,
       true,
       ""},
      {"u after success does nothing",
       {{S::Available}, {S::KeyU}, {S::Complete}, {S::KeyU}},
       CmdKind::None,
       false,
       false,
       true,
       ""},
      {"failure keeps the offer",
       {{S::Available}, {S::KeyU}, {S::Failed, "disk full"}},
       CmdKind::None,
       true,
       false,
       false,
       "disk full"},
      {"u after failure tries again, failure kept",
       {{S::Available}, {S::KeyU}, {S::Failed, "disk full"}, {S::KeyU}},
       CmdKind::SelfUpdate,
       true,
       true,
       false,
       "disk full"},
      {"second failure replaces the first",
       {{S::Available}, {S::KeyU}, {S::Failed, "a"}, {S::KeyU}, {S::Failed, "b"}},
       CmdKind::None,
       true,
       false,
       false,
       "b"},
      {"success after a failure",
       {{S::Available}, {S::KeyU}, {S::Failed, "a"}, {S::KeyU}, {S::Complete}},
       CmdKind::None,
       false,
       false,
       true,
       "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = NewModel();
    // Puts the model in the checking state. The returned command is discarded, so the listed steps
    // are the only messages it receives.
    m.Init();
    tui::Cmd last;
    for (const auto& step : c.steps) {
      switch (step.kind) {
        case S::Available:
          last = m.Update(UpdateAvailableMsg{"0.2.0", "log", "https://u.example/k", "feed", 10});
          break;
        case S::KeyU:
          last = m.Update(tui::KeyMsg{"u"});
          break;
        case S::Complete:
          // The version differs from the offer's 0.2.0 on purpose, so a handler that copied it
          // into the state would be caught below.
          last = m.Update(UpdateCompleteMsg{"9.9.9"});
          break;
        case S::Failed:
          last = m.Update(UpdateErrorMsg{Error(step.err)});
          break;
      }
    }
    // runKind executes the command against the fake, but its outcome is not fed back, so the flags
    // below still describe the state right after the last step. Comparing names makes a mismatch
    // readable.
    EXPECT_EQ(testing::kindName(testing::runKind(last)), testing::kindName(c.lastCmd));
    EXPECT_EQ(m.update.Available, c.available);
    EXPECT_EQ(m.update.Updating, c.updating);
    EXPECT_EQ(m.update.Done, c.done);
    EXPECT_EQ(static_cast<bool>(m.update.Error), !c.error.empty());
    EXPECT_EQ(m.update.Error.message(), c.error);
    // The manifest's version is what the status line shows, never the message's.
    if (c.available || c.done) {
      EXPECT_EQ(m.update.NewVersion, "0.2.0");
    }
  }
}

TEST_F(ModelTest, OfferFieldsAreCopiedAndCheckingEnds) {
  Model m = NewModel();
  // Sets Checking first; without it the check that the offer ends it would pass trivially.
  m.Init();
  m.Update(UpdateAvailableMsg{"1.4.0", "- faster", "https://dl.example/korvel", "0a1b", 123456});
  EXPECT_FALSE(m.update.Checking);
  EXPECT_EQ(m.update.NewVersion, "1.4.0");
  EXPECT_EQ(m.update.Changelog, "- faster");
  EXPECT_EQ(m.update.DownloadURL, "https://dl.example/korvel");
  EXPECT_EQ(m.update.SHA256, "0a1b");
  EXPECT_EQ(m.update.FileSize, 123456);
}

TEST_F(ModelTest, UpdateErrorEndsChecking) {
  Model m = NewModel();
  m.Init();
  m.Update(UpdateErrorMsg{Error("boom")});
  EXPECT_FALSE(m.update.Checking);
  EXPECT_FALSE(m.update.Updating);
}

TEST_F(ModelTest, SelfUpdateCommandUsesTheOfferAndReportsItsOutcome) {
  Model m = NewModel();
  m.Update(UpdateAvailableMsg{"0.2.0", "", "https://u.example/k", "feed", 10});
  tui::Cmd cmd = m.Update(tui::KeyMsg{"u"});
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(fake.selfUpdates.empty()) << "runs on a worker";

  auto ok = runCmd(cmd);
  ASSERT_EQ(fake.selfUpdates.size(), 1u);
  // The arguments are recorded as text in the order URL, hash, version, size, so the size 10
  // appears as "10".
  EXPECT_EQ(fake.selfUpdates[0],
            (std::vector<std::string>{"https://u.example/k", "feed", "0.2.0", "10"}));
  // The optional is tested before it is dereferenced, and the pointer form of any_cast gives null
  // on another type instead of throwing.
  ASSERT_TRUE(ok && std::any_cast<UpdateCompleteMsg>(&*ok));
  EXPECT_EQ(std::any_cast<UpdateCompleteMsg>(*ok).NewVersion, "0.2.0");

  // The same command is run a second time. It carries the offer's values with it but asks the
  // service for a result on each run, so changing the fake now changes the outcome.
  fake.selfUpdateResult = Error("sha256 mismatch");
  auto bad = runCmd(cmd);
  ASSERT_TRUE(bad && std::any_cast<UpdateErrorMsg>(&*bad));
  EXPECT_EQ(std::any_cast<UpdateErrorMsg>(*bad).Err.message(), "sha256 mismatch");
}

// What the user sees through a failed attempt and the retry: the retry is a
// whole new run of the self-update with the offer's values, and the failure
// stays on the status line until that run reports.
TEST_F(ModelTest, RetryAfterAFailureRunsAgainWithTheFailureOnShowUntilItEnds) {
  Model m = NewModel();
  m.Init();
  m.Update(tui::WindowSizeMsg{80, 24});
  auto status = [&] {
    std::string frame = korvel::testing::stripAnsi(m.View().content);
    // The status line sits right above the help line, the frame's last.
    std::size_t help = frame.rfind('\n');
    // Searching from help - 1 skips the newline just found. For a frame "a\nst\nhelp", help is 4
    // and start is 1, so two characters from index 2 give "st".
    std::size_t start = frame.rfind('\n', help - 1);
    return frame.substr(start + 1, help - start - 1);
  };
  // Plays the loop's part: runs the command to its end and hands the message to Update. Between a
  // key press and this call the attempt counts as under way. ASSERT_TRUE leaves only the lambda,
  // not the test.
  auto deliver = [&](const tui::Cmd& cmd) {
    auto msg = runCmd(cmd);
    ASSERT_TRUE(msg);
    EXPECT_FALSE(m.Update(*msg));
  };

  m.Update(UpdateAvailableMsg{"0.2.0", "", "https://u.example/k", "feed", 10});
  EXPECT_EQ(status(), " v0.2.0 available [u]update");

  fake.selfUpdateResult = Error("download returned status 500");
  tui::Cmd first = m.Update(tui::KeyMsg{"u"});
  EXPECT_EQ(status(), " updating...");
  deliver(first);
  EXPECT_EQ(status(), " update failed: download returned status 500");

  fake.selfUpdateResult = Error();
  tui::Cmd retry = m.Update(tui::KeyMsg{"u"});
  ASSERT_TRUE(retry);
  EXPECT_TRUE(m.update.Updating);
  // Updating is true, yet the earlier error takes precedence on the status line, unlike the first
  // attempt, which showed "updating...".
  EXPECT_EQ(status(), " update failed: download returned status 500");
  EXPECT_FALSE(m.Update(tui::KeyMsg{"u"})) << "one attempt at a time";
  deliver(retry);
  // The finished update takes precedence over the old error, which the state still holds.
  EXPECT_EQ(status(), " updated to v0.2.0, restart to apply");

  const std::vector<std::string> run = {"https://u.example/k", "feed", "0.2.0", "10"};
  // Exactly two identical runs: the failed one and the retry. The extra "u" pressed in between
  // added none.
  EXPECT_EQ(fake.selfUpdates, (std::vector<std::vector<std::string>>{run, run}));
}

TEST_F(ModelTest, UOnlyActsWhileAnOfferIsOpenOtherwiseItIsATabKey) {
  // With no offer, "u" reaches the tab's handler, where it has no binding.
  Model m = NewModel();
  m.Update(tui::KeyMsg{"1"});
  m.Update(tui::KeyMsg{"u"});
  // The key must not end up in the typed input either, as an unbound character could if the
  // handler collected everything.
  EXPECT_EQ(m.inputBuf, "");
  EXPECT_FALSE(m.IsHistoryTab());
  EXPECT_EQ(m.activeGroup, 0);
  EXPECT_FALSE(m.update.Updating);
}

}  // namespace
}  // namespace korvel::app
