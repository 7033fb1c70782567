// Deleting from the history tab: the question, the trash run, `z`, and the
// clean-up view's conditions. Each test has a home with its own trash.
#include "app/deletion.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/filter.h"
#include "app/keys.h"
#include "app/model_fixture.h"
#include "app/render.h"
#include "history/favorites.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "support/ansi.h"

namespace korvel::app {
namespace {

using testing::FakeServices;
using testing::TempHome;
using testing::TestCatalogue;

namespace fs = std::filesystem;

// The platform clock in whole seconds; the nanoseconds are dropped, since the ages used here are a
// minute or longer.
std::int64_t now() {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
  platform::nowUnix(sec, nsec);
  return sec;
}

constexpr std::int64_t kDay = 86400;

class DeletionTest : public ::testing::Test {
 protected:
  TestCatalogue catalogue;
  TempHome home;
  // Members are built in this order: the data directory needs `home`, the seams need `fake`, and
  // the model comes last, when the environment and the commands are already replaced.
  korvel::testing::ScopedEnv xdg{"XDG_DATA_HOME", home.at("data")};
  FakeServices fake;
  ScopedCommandSeams seams{fake.seams()};
  Model m = NewModel();

  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "Windows moves to the Recycle Bin, tested in the platform tests; Wine "
                    "cannot put back from there";
#endif
    m.width = 120;
    m.height = 30;
    m.history.Loaded = true;
    // An empty set rather than an unset one, so that a test can insert stars through `->` without
    // running a scan first.
    m.history.Favorites.emplace();
  }

  // A session of project `dir` with a real file last changed `age` seconds ago.
  history::SessionPtr add(const std::string& dir, const std::string& id, std::int64_t age,
                          std::int64_t msgs = 5, const std::string& first = "hello") {
    // Sessions with the same `dir` share one project, which is made on first use; a test can
    // therefore call this repeatedly and get a list in the order of its calls.
    history::ProjectPtr p;
    for (auto& q : m.history.Projects)
      if (q->Dir == dir) p = q;
    if (!p) {
      p = testing::makeProject(dir, {});
      m.history.Projects.push_back(p);
    }
    auto s = testing::makeSession(testing::SessionDraft(id.c_str()).first(first).cwd(dir));
    s->FilePath = home.at(".claude/projects/p/" + id + ".jsonl");
    s->MsgCount = msgs;
    // The fixed 100 bytes are the source of the sizes in the expected texts: one session reads
    // "100 B", three read "300 B".
    testing::writeFile(s->FilePath, std::string(100, 'x'));
    const std::int64_t when = now() - age;
    // The age goes both into the file and into the session's own fields, because the question
    // judges by the session's ModTime while the trash worker looks at the file. A test can then
    // make the two disagree.
    fs::last_write_time(s->FilePath, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    s->ModTime.sec = when;
    s->EndTime.sec = when;
    p->Sessions.push_back(s);
    return s;
  }

  // Runs a trash command to its end as the loop would, through its progress
  // messages, and returns what the last message returned.
  tui::Cmd finish(tui::Cmd cmd) {
    // The bound turns a run that never reports its end into a test failure instead of a hang. A
    // command that yields no message ends the loop early with an empty result.
    for (int i = 0; cmd && i < 1000; ++i) {
      std::optional<tui::Msg> msg = cmd();
      if (!msg) return {};
      // The pointer form of any_cast gives null for another type instead of throwing, so progress
      // messages simply lead to the next command. The test comes before Update, but the return
      // after it, so the caller receives the command that followed the final message.
      const bool done = std::any_cast<TrashDoneMsg>(&*msg) != nullptr;
      cmd = m.Update(*msg);
      if (done) return cmd;
    }
    ADD_FAILURE() << "the trash run never ended";
    return {};
  }

  std::string screen() { return korvel::testing::stripAnsi(render(m)); }
  tui::Cmd key(const std::string& k) { return m.Update(tui::KeyMsg{k}); }
};

// Follows one starred session to the trash and back. The star has to leave and return together
// with the file, both in the model and in the stored favourites, which is why each stage checks
// both places.
TEST_F(DeletionTest, AskThenYesMovesItAndZPutsItBackWithItsStar) {
  auto s = add("/w/a", "s1", 3600, 5, "fix the login");
  add("/w/a", "s2", 3600);
  m.history.FocusPanel = HistoryFocus::Sessions;
  m.history.Favorites->insert("s1");

  // Asking starts no work yet, so no command comes back; the trash command appears with the `y`
  // below.
  EXPECT_FALSE(key("d"));
  EXPECT_NE(screen().find("delete fix the login? (100 B, "), std::string::npos) << screen();
  EXPECT_NE(screen().find(") y/n"), std::string::npos);
  tui::Cmd cmd = key("y");
  ASSERT_TRUE(cmd);
  // The run ends by asking for a rescan, which is returned here and not applied. The checks that
  // follow therefore see what the trash run itself changed.
  tui::Cmd scan = finish(cmd);
  EXPECT_EQ(testing::kindOf(testing::runCmd(scan)), testing::CmdKind::Scan);
  EXPECT_FALSE(platform::fileExists(s->FilePath));
  EXPECT_TRUE(platform::fileExists(home.at("data/Trash/files/s1.jsonl")));
  EXPECT_EQ(m.history.Favorites->count("s1"), 0u);
  EXPECT_EQ(history::loadFavorites().count("s1"), 0u);
  EXPECT_NE(screen().find("moved to the trash: fix the login (100 B) · z undoes"),
            std::string::npos)
      << screen();
  EXPECT_NE(screen().find("z:undo"), std::string::npos);

  scan = finish(key("z"));
  EXPECT_EQ(testing::kindOf(testing::runCmd(scan)), testing::CmdKind::Scan);
  EXPECT_TRUE(platform::fileExists(s->FilePath));
  EXPECT_EQ(m.history.Favorites->count("s1"), 1u);
  EXPECT_EQ(history::loadFavorites().count("s1"), 1u);
  EXPECT_NE(screen().find("put back fix the login"), std::string::npos) << screen();
  // The undo uses up the record of the last deletion, so a second `z` has nothing to act on and
  // must say so.
  EXPECT_TRUE(m.history.deletion.last.empty());
  // Nothing left to undo.
  EXPECT_FALSE(key("z"));
  EXPECT_NE(screen().find("nothing to undo"), std::string::npos);
}

TEST_F(DeletionTest, AnyOtherKeyCancels) {
  for (const char* other : {"n", "esc", "enter", "q", "d"}) {
    SCOPED_TRACE(other);
    // A fresh project per key leaves the new session as the only one listed, so `d` is certain to
    // ask about it, and the ID built from the key keeps the files apart.
    m.history.Projects.clear();
    auto s = add("/w/a", std::string("c") + other, 3600);
    m.history.FocusPanel = HistoryFocus::Sessions;
    key("d");
    ASSERT_TRUE(m.history.deletion.asking);
    EXPECT_FALSE(key(other));  // not even q quits: it answers the question
    EXPECT_FALSE(m.history.deletion.asking);
    EXPECT_TRUE(platform::fileExists(s->FilePath));
    EXPECT_NE(screen().find("not deleted"), std::string::npos);
  }
}

// Two separate guards are tested. The first refuses by the time in the list, before any question.
// The second is reached by ageing the list entry to an hour while the file stays a minute old: the
// question then appears, and the worker refuses after `y`.
TEST_F(DeletionTest, ASessionChangedAMinuteAgoIsNotAskedAbout) {
  auto s = add("/w/a", "busy", 60, 5, "still going");
  m.history.FocusPanel = HistoryFocus::Sessions;
  EXPECT_FALSE(key("d"));
  EXPECT_FALSE(m.history.deletion.asking);
  EXPECT_NE(screen().find("not deleted: still going: changed 1 min ago: it may be open in claude"),
            std::string::npos)
      << screen();
  // The worker looks at the file itself, whatever the list said.
  s->ModTime.sec = now() - 3600;
  key("d");
  ASSERT_TRUE(m.history.deletion.asking);
  // Nothing was moved, so the run ends without asking for a rescan.
  EXPECT_FALSE(finish(key("y")));
  EXPECT_TRUE(platform::fileExists(s->FilePath));
  EXPECT_NE(screen().find("it may be open in claude"), std::string::npos) << screen();
}

TEST_F(DeletionTest, CleanupConditions) {
  // id, dir, age in days, messages
  add("/w/a", "old-long", 40 * kDay, 50, "refactor the parser");
  add("/w/a", "old-short", 40 * kDay, 1, "hi");
  add("/w/a", "new-short", 2 * kDay, 0, "parser question");
  add("/w/gone", "gone-old", 100 * kDay, 9, "parser in a gone dir");
  // This starred session and the next one, changed two minutes ago, appear in none of the wanted
  // lists, not even when no condition is on: stars and recent changes protect a session whatever
  // the conditions say.
  add("/w/a", "starred-old", 90 * kDay, 1, "keep me");
  add("/w/a", "recent", 120, 1, "open now");
  m.history.Favorites->insert("starred-old");
  fs::create_directories(home.at("w-a"));
  // Working directories: /w/a exists (as the home's w-a), /w/gone not.
  for (auto& p : m.history.Projects)
    for (auto& s : p->Sessions) s->Cwd = p->Dir == "/w/a" ? home.at("w-a") : home.at("w-gone");

  struct Case {
    // The values of `cond` are, in order, the age switch and its days, the message switch and its
    // limit, the switch for a missing directory, and whether the filter narrows the result. With
    // the filter "parser" and 30 days, old-short drops out for its text and new-short for its age.
    const char* name;
    CleanupConditions cond;
    const char* filter;
    std::vector<std::string> want;  // newest first
  } cases[] = {
      {"older than 30 days", {true, 30, false, 2, false, true}, "", {"old-long", "old-short", "gone-old"}},
      {"older than 60 days", {true, 60, false, 2, false, true}, "", {"gone-old"}},
      {"at most 1 message", {false, 30, true, 1, false, true}, "", {"new-short", "old-short"}},
      {"old and short", {true, 30, true, 2, false, true}, "", {"old-short"}},
      {"directory gone", {false, 30, false, 2, true, true}, "", {"gone-old"}},
      {"within the filter", {true, 30, false, 2, false, true}, "parser", {"old-long", "gone-old"}},
      {"filter off", {true, 30, false, 2, false, false}, "parser", {"old-long", "old-short", "gone-old"}},
      {"nothing on", {false, 30, false, 2, false, true}, "", {"new-short", "old-long", "old-short", "gone-old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    escapeFilter(m);
    if (*c.filter) {
      openQueryLine(m);
      for (const char* ch = c.filter; *ch; ++ch) handleKey(m, std::string(1, *ch));
      m.history.filter.editing = false;  // as Enter leaves it, without the content search
      ASSERT_TRUE(m.history.filter.active());
    }
    // Opening the view returns a command, whose message is delivered first. Writing `cond`
    // directly bypasses the keys that would recompute the matches, so applyCleanup has to be
    // called by hand.
    tui::Cmd measure = key("D");
    ASSERT_TRUE(m.history.deletion.cleanup.open);
    m.Update(*testing::runCmd(measure));
    m.history.deletion.cleanup.cond = c.cond;
    applyCleanup(m, now());
    std::vector<std::string> got;
    for (const auto& s : m.history.deletion.cleanup.matches) got.push_back(s->ID);
    EXPECT_EQ(got, c.want);
    key("esc");
    EXPECT_FALSE(m.history.deletion.cleanup.open);
  }
}

TEST_F(DeletionTest, CleanupKeysShowCountAndSizeAndEnterTrashesThem) {
  for (int i = 0; i < 3; ++i) add("/w/a", "old" + std::to_string(i), 40 * kDay, 1);
  add("/w/a", "young", 5 * kDay, 1);
  m.Update(*testing::runCmd(key("D")));
  EXPECT_NE(screen().find("3 sessions · 300 B"), std::string::npos) << screen();
  // Conditions move with their keys: 30 days down to 4 takes in the young one.
  for (int i = 0; i < 26; ++i) key("-");
  EXPECT_EQ(m.history.deletion.cleanup.cond.olderDays, 4);
  EXPECT_NE(screen().find("4 sessions · 400 B"), std::string::npos) << screen();
  key("o");
  EXPECT_FALSE(m.history.deletion.cleanup.cond.olderOn);
  // With the age condition off, the message limit takes over. It goes from 2 to 1, where the four
  // sessions with one message still match, and then to 0, where none does.
  key("m");
  key("[");
  EXPECT_EQ(m.history.deletion.cleanup.cond.maxMessages, 1);
  EXPECT_NE(screen().find("4 sessions"), std::string::npos);
  key("[");
  EXPECT_NE(screen().find("0 sessions"), std::string::npos) << screen();
  EXPECT_NE(screen().find("nothing to clean up"), std::string::npos);
  // Enter without a match starts nothing and leaves the view open, so `]` can raise the limit back
  // to 1 and the next Enter has four sessions to move.
  EXPECT_FALSE(key("enter"));
  key("]");
  tui::Cmd scan = finish(key("enter"));
  EXPECT_TRUE(scan);
  EXPECT_FALSE(m.history.deletion.cleanup.open);
  EXPECT_NE(screen().find("moved 4 sessions to the trash, 400 B freed · z undoes"),
            std::string::npos)
      << screen();
  for (auto& s : m.history.Projects[0]->Sessions) EXPECT_FALSE(platform::fileExists(s->FilePath));
  finish(key("z"));
  for (auto& s : m.history.Projects[0]->Sessions) EXPECT_TRUE(platform::fileExists(s->FilePath));
  EXPECT_NE(screen().find("put back 4 sessions"), std::string::npos) << screen();
}

TEST_F(DeletionTest, TheDetailTellsOfClaudesRetention) {
  add("/w/a", "soon", 27 * kDay, 5, "going soon");
  add("/w/a", "fine", 2 * kDay, 5, "staying");
  // Before a scan has read claude's settings, nothing is said.
  EXPECT_EQ(screen().find("claude deletes"), std::string::npos) << screen();
  ScanCompleteMsg scan;
  scan.Projects = m.history.Projects;
  scan.Retention.days = 30;
  m.Update(scan);
  m.history.FocusPanel = HistoryFocus::Dirs;
  m.history.DirCursor = 0;  // 全部
  // With 30 days of retention, the session of 27 days has 3 left and counts, while the one of 2
  // days has 28 left and does not.
  EXPECT_NE(screen().find("claude deletes 1 session in the next"), std::string::npos) << screen();
  // The list keeps the scan's order: "going soon" first.
  m.history.FocusPanel = HistoryFocus::Sessions;
  m.history.SessCursor = 0;
  EXPECT_NE(screen().find("claude deletes it in 3 days"), std::string::npos) << screen();
  m.history.SessCursor = 1;
  EXPECT_EQ(screen().find("claude deletes"), std::string::npos) << screen();
}

// The units step by 1024, and the decimal goes once the number reaches ten: 1024 gives "1.0 KB"
// but 12 * 1024 gives "12 KB". The last case is 2470 MB, about 2.41 GB.
TEST(SizeText, ReadsForPeople) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},      {1024, "1.0 KB"},
      {12 * 1024, "12 KB"}, {1536 * 1024, "1.5 MB"}, {std::int64_t(2470) << 20, "2.4 GB"},
  };
  for (auto [bytes, want] : cases) EXPECT_EQ(sizeText(bytes), want) << bytes;
}

}  // namespace
}  // namespace korvel::app

namespace korvel::app {
namespace {

TEST(RetentionNotice, TheDetailSaysWhenClaudeDeletesWithinAWeek) {
  // A fixed time in place of the clock keeps the day counts exact; it hides the function of the
  // same name above.
  const std::int64_t now = 1800000000;
  history::Retention r;  // 30 days
  struct Case {
    std::int64_t ageDays;  // of the file
    const char* want;
  } cases[] = {
      {10, ""},
      {22, ""},
      {23, "claude deletes it in 7 days"},
      {27, "claude deletes it in 3 days"},
      {29, "claude deletes it within a day"},
      {30, "claude deletes it at its next start"},
      {400, "claude deletes it at its next start"},
  };
  std::vector<history::ProjectPtr> projects{testing::makeProject("/w/a", {})};
  for (const auto& c : cases) {
    auto s = testing::makeSession("x");
    s->ModTime.sec = now - c.ageDays * 86400;
    EXPECT_EQ(retentionNotice(*s, r, now), c.want) << c.ageDays;
    // The sessions pile up in one project, so that the count after the loop runs over the whole
    // table.
    projects[0]->Sessions.push_back(s);
  }
  // A session with no time known is not counted.
  projects[0]->Sessions.push_back(testing::makeSession("y"));
  // The ages 23, 27, 29, 30 and 400 days are the five with a notice; 10 and 22 days leave more
  // than a week. Sessions already past the limit count too.
  EXPECT_EQ(countDeletedSoon(projects, r, now), 5);
  r.days = 3650;
  // With 3650 days even the oldest session, at 400, has 3250 left.
  EXPECT_EQ(countDeletedSoon(projects, r, now), 0);
}

}  // namespace
}  // namespace korvel::app
