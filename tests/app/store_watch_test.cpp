// The list following the session store: what the watch reports, the files
// read again and merged into the projects, the live marks and the question
// before a live session is resumed.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/commands.h"
#include "app/keys.h"
#include "app/navigation.h"
#include "app/render.h"
#include "app/schedule.h"
#include "launch_fixture.h"
#include "model_fixture.h"
#include "platform/paths.h"
#include "support/temp_home.h"
#include "view_fixture.h"

namespace korvel::app {
namespace {

using korvel::testing::TempHome;
using testing::CmdKind;
using testing::kindOf;
using testing::runCmd;
namespace fs = std::filesystem;

// Builds a session as a re-read file would give it. FilePath follows from the id, so it equals the
// path the tests put in their messages. `start` and `written` are set apart so that a list ordered
// by start can be told from one ordered by last write.
history::Session sessionAt(const std::string& id, const std::string& cwd, std::int64_t start,
                           std::int64_t written, std::int64_t msgs = 3) {
  history::Session s;
  s.ID = id;
  s.Cwd = cwd;
  s.FirstMsg = "about " + id;
  s.FilePath = "/store/" + id + ".jsonl";
  s.StartTime.sec = start;
  s.ModTime.sec = written;
  s.MsgCount = msgs;
  return s;
}

// Each test begins with a1 (start 2000) and a2 (1000) in /w/a and b1 (1500) in /w/b, with the
// fakes installed as command seams. Members are built in the order declared: `fake` must come
// before `seams`, which is made from it, and the model comes last, once the seams are in place.
class StoreWatchModel : public ::testing::Test {
 protected:
  StoreWatchModel() {
    auto a = testing::makeProject("/w/a", {"a1", "a2"});
    auto b = testing::makeProject("/w/b", {"b1"});
    a->Sessions[0]->StartTime.sec = 2000;
    a->Sessions[1]->StartTime.sec = 1000;
    b->Sessions[0]->StartTime.sec = 1500;
    // Written when started: the re-read sessions below carry write times of 9000 and up, so they
    // rank as newer than all of these.
    for (const auto& p : {a, b})
      for (const auto& s : p->Sessions) s->ModTime.sec = s->StartTime.sec;
    m.history.Projects = {a, b};
    m.history.Loaded = true;
    m.history.Favorites.emplace();
    // The projects were assigned directly, not through Update, so the recent list has to be built
    // here.
    sortRecent(m);
  }

  std::vector<std::string> ids(std::size_t project) const {
    std::vector<std::string> out;
    for (const auto& s : m.history.Projects[project]->Sessions) out.push_back(s->ID);
    return out;
  }
  std::vector<std::string> dirs() const {
    std::vector<std::string> out;
    for (const auto& p : m.history.Projects) out.push_back(p->Dir);
    return out;
  }

  testing::TestCatalogue catalogue;
  TempHome home;
  testing::FakeServices fake;
  ScopedCommandSeams seams{fake.seams()};
  Model m = NewModel();
};

TEST_F(StoreWatchModel, FilesReadAgainAreMergedIntoTheProjects) {
  // Copies the pointers, not the projects, so the old objects stay alive and the checks at the end
  // can see whether the merge altered them in place.
  const auto before = m.history.Projects;
  // The cursor on a1 in 全部.
  m.history.FocusPanel = HistoryFocus::Sessions;
  m.history.SessCursor = 0;

  FilesRescannedMsg msg;
  // a1 grew, a3 is new in /w/a, c1 starts a project, b1's file went.
  msg.files.push_back({"/store/a1.jsonl", "a1", sessionAt("a1", "/w/a", 2000, 9000, 7)});
  msg.files.push_back({"/store/a3.jsonl", "a3", sessionAt("a3", "/w/a", 1200, 9100)});
  msg.files.push_back({"/store/c1.jsonl", "c1", sessionAt("c1", "/w/c", 3000, 9200)});
  // No session means that the file is gone. b1 was the only session of /w/b, so the project must
  // leave the list with it.
  msg.files.push_back({"/store/b1.jsonl", "b1", std::nullopt});
  m.Update(msg);

  EXPECT_EQ(dirs(), (std::vector<std::string>{"/w/a", "/w/c"}));
  // Starts of 2000, 1200 and 1000, newest first.
  EXPECT_EQ(ids(0), (std::vector<std::string>{"a1", "a3", "a2"}));  // by start
  EXPECT_EQ(m.history.Projects[0]->Sessions[0]->MsgCount, 7);
  EXPECT_EQ(m.history.Projects[1]->DirShort, "c");
  // 最近 follows, the cursor stays on its session.
  std::vector<std::string> recent;
  for (const auto& s : m.history.recent) recent.push_back(s->ID);
  // Here the write times decide: 9200, 9100, 9000, 1000. a3 stands before a1 although it started
  // earlier, the reverse of their order within the project.
  EXPECT_EQ(recent, (std::vector<std::string>{"c1", "a3", "a1", "a2"}));
  EXPECT_EQ(currentSession(m)->ID, "a1");
  // The lists the workers may still hold are left as they were.
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0]->Sessions.size(), 2u);
  // The new a1 has 7 messages and the old object still 0, so the merge put another session in its
  // place rather than writing to the shared one.
  EXPECT_EQ(before[0]->Sessions[0]->MsgCount, 0);
  EXPECT_EQ(before[1]->Sessions.size(), 1u);
  // The changed sessions wait to rest before they are summarised.
  EXPECT_EQ(m.summaries.changing.size(), 3u);
  // a1 is one of the three, with a3 and c1; b1, whose file went, is not counted.
  EXPECT_FALSE(queueTakes(m, *m.history.Projects[0]->Sessions[0], m.history.now));
  // The queue went on with a session that rests.
  EXPECT_EQ(m.summaries.current, "a2");
}

TEST_F(StoreWatchModel, TheFilterFollowsTheNewList) {
  m.Update(tui::KeyMsg{"/"});
  for (const char* k : {"z", "e", "b", "r", "a"}) m.Update(tui::KeyMsg{k});
  // Nothing in the fixture matches, so the hit found later can only come from the merged file.
  EXPECT_EQ(SessionList(m, DirRow{DirRowKind::All}).size(), 0);
  FilesRescannedMsg msg;
  auto s = sessionAt("a9", "/w/a", 5000, 9000);
  // Replaces "about a9", which the filter would not match.
  s.FirstMsg = "a zebra";
  msg.files.push_back({"/store/a9.jsonl", "a9", s});
  m.Update(msg);
  const SessionList all(m, DirRow{DirRowKind::All});
  ASSERT_EQ(all.size(), 1);
  EXPECT_EQ(all.at(0)->ID, "a9");
}

TEST_F(StoreWatchModel, WhatTheWatchReportsIsReadAgain) {
  // With an hour between polls the watch has nothing to say during the test; its reports are
  // handed to Update by hand.
  auto watch = std::shared_ptr<platform::StoreWatch>(platform::pollStore(home.path(), std::chrono::hours(1)));
  m.Update(WatchStartedMsg{watch, ""});
  EXPECT_EQ(m.history.watch, watch);
  struct {
    std::string name;
    platform::StoreChanges changes;
    bool scans;
  } cases[] = {
      {"files", {{"/store/a1.jsonl"}, false}, false},
      {"everything", {{}, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the flag seen below was set by this report.
    m.history.Scanning = false;
    const int scans = fake.scans;
    tui::Cmd cmd = m.Update(StoreChangedMsg{watch, c.changes});
    ASSERT_TRUE(cmd);
    // Running the outer command only unpacks the batch; its members run when called one by one.
    auto batch = runCmd(cmd);
    ASSERT_TRUE(batch && std::any_cast<tui::BatchMsg>(&*batch));
    // The watch's next wait first (not run: it would block), then the work.
    const auto& cmds = std::any_cast<tui::BatchMsg>(*batch).cmds;
    ASSERT_EQ(cmds.size(), 2u);
    if (c.scans) {
      EXPECT_TRUE(m.history.Scanning);
      EXPECT_EQ(kindOf(runCmd(cmds[1])), CmdKind::Scan);
      EXPECT_EQ(fake.scans, scans + 1);
    } else {
      auto read = runCmd(cmds[1]);
      EXPECT_TRUE(read && std::any_cast<FilesRescannedMsg>(&*read));
    }
  }
  // Reports of a watch no longer in use are dropped.
  auto other = std::shared_ptr<platform::StoreWatch>(platform::pollStore(home.path(), std::chrono::hours(1)));
  // Same directory and a valid change, but another object: a watch is recognised by identity, not
  // by what it watches.
  EXPECT_FALSE(m.Update(StoreChangedMsg{other, {{"/store/a1.jsonl"}, false}}));
  watch->stop();
}

TEST_F(StoreWatchModel, ReadingAFileAgain) {
  const std::string store = home.at(".claude/projects/-w");
  fs::create_directories(fs::path(store));
  const std::string real = std::string(KORVEL_FIXTURES_DIR) + "/real-sessions";
  fs::path any;
  // Directory order is unspecified, so whichever session comes first is used and the checks take
  // their expected values from its name.
  for (const auto& e : fs::directory_iterator(real)) {
    if (e.path().extension() == ".jsonl") {
      any = e.path();
      break;
    }
  }
  const std::string copy = platform::joinPath(store, any.filename().string());
  fs::copy_file(any, fs::path(copy));
  const std::string gone = platform::joinPath(store, "gone.jsonl");
  auto msg = runCmd(rescanFilesCmd({copy, gone}));
  ASSERT_TRUE(msg && std::any_cast<FilesRescannedMsg>(&*msg));
  const auto& files = std::any_cast<const FilesRescannedMsg&>(*msg).files;
  // One entry for each path asked for, in the same order. A missing file still gets its entry,
  // with the id from its name and no session, which is the form the merge takes as a removal.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].id, any.stem().string());
  ASSERT_TRUE(files[0].session);
  EXPECT_EQ(files[0].session->FilePath, copy);
  EXPECT_FALSE(files[0].session->ModTime.isZero());
  EXPECT_EQ(files[1].id, "gone");
  EXPECT_FALSE(files[1].session);
}

TEST_F(StoreWatchModel, PollingIsSaidOnce) {
  auto watch = std::shared_ptr<platform::StoreWatch>(platform::pollStore(home.path(), std::chrono::hours(1)));
  m.Update(WatchStartedMsg{watch, "inotify_add_watch: No space left on device"});
  // A reason in the message means that the watch fell back to polling. The 3 s is fixed wording
  // here, not read from this watch, which polls hourly.
  EXPECT_EQ(m.launched.text,
            "no file watch (inotify_add_watch: No space left on device): looking for changes every 3 s");
  m.Update(tui::KeyMsg{"j"});
  EXPECT_TRUE(m.launched.empty());
  watch->stop();
}

// The first scan asks for the watch, once, where the store is watched.
TEST_F(StoreWatchModel, TheFirstScanStartsTheWatch) {
  int made = 0;
  auto s = fake.seams();
  s.watchStore = [&](const std::string& store, std::string&) {
    ++made;
    EXPECT_EQ(store, "/the/store");
    return std::shared_ptr<platform::StoreWatch>(platform::pollStore(store, std::chrono::hours(1)));
  };
  ScopedCommandSeams withWatch(s);
  ScanCompleteMsg scan;
  scan.Projects = m.history.Projects;
  scan.Store = "/the/store";
  // Runs the commands of a batch in order until one reports a started watch. That watch is stopped
  // here because its message is never passed to the model.
  auto findWatch = [](const tui::Cmd& cmd) {
    std::optional<tui::Msg> out = runCmd(cmd);
    if (!out) return false;
    auto* batch = std::any_cast<tui::BatchMsg>(&*out);
    if (!batch) return false;
    for (const auto& c : batch->cmds) {
      if (!c) continue;
      // Only the watch's command is run: the others go to the fakes.
      auto msg = c();
      if (msg && std::any_cast<WatchStartedMsg>(&*msg)) {
        std::any_cast<WatchStartedMsg>(*msg).watch->stop();
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(findWatch(m.Update(scan)));
  EXPECT_TRUE(m.history.watchAsked);
  // The model never received WatchStartedMsg, so it is the asking, recorded in `watchAsked`, that
  // prevents a second watch, not the arrival of the first.
  EXPECT_FALSE(findWatch(m.Update(scan)));
  EXPECT_EQ(made, 1);
}

// ---- live sessions ----------------------------------------------------------

TEST_F(StoreWatchModel, ASessionWrittenInTheLastTwoMinutesIsLive) {
  m.history.now = 100000;
  struct Case {
    std::int64_t ago;
    bool live;
  } cases[] = {{0, true}, {60, true}, {119, true}, {120, false}, {3600, false}};
  // A reference into the model, so each case changes the listed session itself.
  auto& s = *m.history.Projects[0]->Sessions[0];
  // The limit is exclusive: with now at 100000, a write at 99881 (119 s ago) is live and one at
  // 99880 (120 s) is not.
  for (const auto& c : cases) {
    s.ModTime.sec = m.history.now - c.ago;
    EXPECT_EQ(isLive(m, s), c.live) << c.ago;
  }
  s.ModTime = {};
  EXPECT_FALSE(isLive(m, s)) << "a time unknown";
}

TEST_F(StoreWatchModel, LiveSessionsAreMarkedAndResumingThemAsksFirst) {
  testing::NoTmux noTmux;
  testing::StartRecorder starts{{}, /*realDirs=*/true};
  testing::ForcedLaunchMode mode{LaunchMode::Tmux};
  viewtest::Zone utc("UTC");
  // Moves the working directories under the temporary home and creates them, so that a resume
  // finds them on disk. substr(1) drops the leading slash: "/w/a" becomes "w/a" below the home.
  for (const auto& p : m.history.Projects) {
    fs::create_directories(fs::path(home.at(p->Dir.substr(1))));
    for (const auto& s : p->Sessions) s->Cwd = home.at(p->Dir.substr(1));
  }
  m.history.now = 100000;
  m.history.Projects[0]->Sessions[0]->ModTime.sec = 100000 - 30;  // a1: live
  m.width = 140;
  m.height = 30;
  m.history.FocusPanel = HistoryFocus::Sessions;
  const std::string frame = viewtest::stripAnsi(render(m));
  EXPECT_NE(frame.find("●▸"), std::string::npos) << frame;
  EXPECT_NE(frame.find("● live: written 30 s ago"), std::string::npos) << frame;

  // Only y and enter confirm, so enter pressed twice resumes. Any other key tried here, even the
  // unrelated j, declines.
  struct Case {
    const char* answer;
    bool resumed;
  } cases[] = {{"y", true}, {"enter", true}, {"n", false}, {"esc", false}, {"j", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    m.history.SessCursor = 0;
    // The first enter only asks: it stores the session's id in `confirmResume` and resumes nothing
    // yet.
    m.Update(tui::KeyMsg{"enter"});
    EXPECT_EQ(m.history.confirmResume, "a1");
    EXPECT_EQ(m.launched.kind, StatusMessage::Kind::Question);
    EXPECT_NE(m.launched.text.find("written 30 s ago, probably open in another tab"), std::string::npos);
    m.Update(tui::KeyMsg{c.answer});
    EXPECT_EQ(m.history.confirmResume, "");
    EXPECT_EQ(m.launched.text.rfind("resume:", 0) == 0, c.resumed) << m.launched.text;
    // The question uses up the key, so j closes it without also acting on the list.
    EXPECT_EQ(m.history.SessCursor, 0) << "the answer moves nothing";
  }
  // A session that rested resumes at once.
  m.history.SessCursor = 1;  // a2
  m.Update(tui::KeyMsg{"enter"});
  EXPECT_EQ(m.history.confirmResume, "");
  EXPECT_EQ(m.launched.text.rfind("resume:", 0), 0u);
}

}  // namespace
}  // namespace korvel::app
