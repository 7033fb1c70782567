// Keeping from the history tab: `a` keeps and lets go, a session that lives
// only in its copy is asked about, starring keeps, and deleting leaves kept
// sessions alone.
#include "app/keep.h"

#include <gtest/gtest.h>

#include "app/deletion.h"
#include "app/keys.h"
#include "app/model_fixture.h"
#include "app/navigation.h"
#include "app/render.h"
#include "history/kept.h"
#include "platform/fs.h"
#include "support/ansi.h"
#include "workspace/workspace.h"

namespace korvel::app {
namespace {

using testing::FakeServices;
using testing::TempHome;
using testing::TestCatalogue;

// The one age given to the sessions made by add, in seconds; being fixed, it keeps the clean-up's
// arithmetic independent of today's date.
constexpr std::int64_t kLongAgo = 1700000000;

// Member order matters: home comes before the environment variable that points into it, fake
// before the seams made from it, and the model last, once its surroundings are replaced. The tests
// drive the model in two steps: key returns the command a key asks for, and run carries it out and
// hands the resulting message back to the model.
class KeepTest : public ::testing::Test {
 protected:
  TestCatalogue catalogue;
  TempHome home;
  // Sends the trash into the temporary home, under data/Trash, instead of the real user's.
  korvel::testing::ScopedEnv xdg{"XDG_DATA_HOME", home.at("data")};
  FakeServices fake;
  ScopedCommandSeams seams{fake.seams()};
  Model m = NewModel();

  // Stands in for a finished scan: history loaded, an empty set of favourites, and the focus on
  // the sessions, where a, f, d and enter act on the one under the cursor.
  void SetUp() override {
    m.width = 120;
    m.height = 30;
    m.history.Loaded = true;
    m.history.Favorites.emplace();
    m.history.FocusPanel = HistoryFocus::Sessions;
  }

  // A session with a real file in claude's store folder "-w-a".
  history::SessionPtr add(const std::string& id, const std::string& first) {
    // The first call makes the project; later calls add their session to the same one.
    if (m.history.Projects.empty()) m.history.Projects.push_back(testing::makeProject("/w/a", {}));
    auto s = testing::makeSession(testing::SessionDraft(id.c_str()).first(first).cwd("/w/a"));
    s->FilePath = home.at(".claude/projects/-w-a/" + id + ".jsonl");
    testing::writeFile(s->FilePath, "{\"type\":\"user\"}\n");
    // Has to follow the write, which would otherwise leave the file with the current time.
    EXPECT_FALSE(platform::setModTime(s->FilePath, {kLongAgo, 0}));
    s->ModTime.sec = kLongAgo;
    s->EndTime.sec = kLongAgo;
    m.history.Projects.front()->Sessions.push_back(s);
    return s;
  }
  // Where the kept copy belongs: the same folder name as in claude's store, with .zst added to the
  // file name.
  std::string copy(const std::string& id) {
    return home.at(".korvel/kept/-w-a/" + id + ".jsonl.zst");
  }

  // Runs a command and hands its message to the model: what that returned.
  tui::Cmd run(const tui::Cmd& cmd) {
    auto msg = testing::runCmd(cmd);
    if (!msg) {
      ADD_FAILURE() << "no message";
      return {};
    }
    // The model may answer with a further command, such as a new scan, which the tests check.
    return m.Update(*msg);
  }
  std::string screen() { return korvel::testing::stripAnsi(render(m)); }
  tui::Cmd key(const std::string& k) { return m.Update(tui::KeyMsg{k}); }
};

TEST_F(KeepTest, AKeepsAndAAgainLetsGo) {
  auto s = add("s1", "fix the login");
  run(key("a"));
  EXPECT_TRUE(s->Kept);
  EXPECT_TRUE(platform::fileExists(copy("s1")));
  EXPECT_NE(screen().find("kept: fix the login"), std::string::npos) << screen();
  EXPECT_NE(screen().find("◆ fix the login"), std::string::npos) << "the list's mark\n" << screen();
  EXPECT_NE(screen().find("kept ◆ a copy in ~/.korvel/kept"), std::string::npos) << screen();

#ifdef _WIN32
  GTEST_SKIP() << "letting go moves the copy to the Recycle Bin, tested in the platform tests";
#endif
  // Its own file is still there: it goes without a question.
  EXPECT_FALSE(run(key("a")));
  EXPECT_FALSE(s->Kept);
  EXPECT_FALSE(platform::fileExists(copy("s1")));
  EXPECT_TRUE(platform::fileExists(home.at("data/Trash/files/s1.jsonl.zst")));
  // Letting go moves the copy alone; claude's own file stays where it was.
  EXPECT_TRUE(platform::fileExists(s->FilePath));
  EXPECT_NE(screen().find("no longer kept: fix the login"), std::string::npos) << screen();
  // The mark has to be gone from the whole screen, the list and the details alike.
  EXPECT_EQ(screen().find("◆"), std::string::npos) << screen();
}

TEST_F(KeepTest, LettingGoOfASessionClaudeDeletedIsAskedAbout) {
  auto s = add("s1", "only the copy");
  run(key("a"));
  ASSERT_TRUE(s->Kept);
  s->KeptOnly = true;  // as the scan lists it once claude deleted its file
  EXPECT_NE(screen().find("(kept) only the copy"), std::string::npos) << screen();
  EXPECT_NE(screen().find("kept ◆ only korvel's copy is left"), std::string::npos)
      << screen();

  // Any key but y keeps it; not even q quits.
  EXPECT_FALSE(key("a"));
  EXPECT_NE(screen().find("let go of only the copy? claude deleted its file: it goes to the trash y/n"),
            std::string::npos)
      << screen();
  // While the question is open, q counts as a no: no quit command comes back and the copy stays.
  EXPECT_FALSE(key("q"));
  EXPECT_TRUE(platform::fileExists(copy("s1")));
  EXPECT_NE(screen().find("still kept"), std::string::npos) << screen();

#ifdef _WIN32
  GTEST_SKIP() << "letting go moves the copy to the Recycle Bin, tested in the platform tests";
#endif
  // The earlier question was answered, so it has to be asked again before y can confirm it.
  key("a");
  tui::Cmd scan = run(key("y"));
  EXPECT_EQ(testing::runKind(scan), testing::CmdKind::Scan) << "the session leaves the lists";
  EXPECT_FALSE(platform::fileExists(copy("s1")));
  EXPECT_TRUE(platform::fileExists(home.at("data/Trash/files/s1.jsonl.zst")));
}

TEST_F(KeepTest, StarringKeepsUnlessTurnedOff) {
  auto s1 = add("s1", "starred and kept");
  auto s2 = add("s2", "starred only");
  // s2 is second (the fixture's list is newest first; both are as old).
  m.history.SessCursor = 0;
  // Makes sure the star lands on the intended session, whatever order the list has.
  ASSERT_EQ(currentSession(m), s1);
  run(key("f"));
  EXPECT_TRUE(s1->Kept);
  EXPECT_TRUE(platform::fileExists(copy("s1")));

  // Keep is global, so the old value is put back once the key has been handled.
  const config::KeepConfig was = workspace::Keep;
  workspace::Keep.Starred = false;
  m.history.SessCursor = 1;
  ASSERT_EQ(currentSession(m), s2);
  // With keeping on star turned off, the key returns no command, so no copy is written; the star
  // itself is still set.
  EXPECT_FALSE(key("f"));
  workspace::Keep = was;
  EXPECT_EQ(m.history.Favorites->count("s2"), 1u);
  EXPECT_FALSE(s2->Kept);
  EXPECT_FALSE(platform::fileExists(copy("s2")));
}

TEST_F(KeepTest, DeletingLeavesKeptSessionsAlone) {
  auto s = add("s1", "kept one");
  run(key("a"));
  ASSERT_TRUE(s->Kept);
  // Refused at once: no command and no question, just a message naming the key that lets the
  // session go.
  EXPECT_FALSE(key("d"));
  EXPECT_FALSE(m.history.deletion.asking);
  EXPECT_NE(screen().find("not deleted: kept one is kept; a lets it go first"), std::string::npos)
      << screen();
  EXPECT_TRUE(platform::fileExists(s->FilePath));

  // Nor does the clean-up take it, whatever its conditions.
  add("s2", "not kept");
  key("D");
  m.history.deletion.cleanup.cond = CleanupConditions{false, 0, false, 0, false, false};
  // Now is taken as 100 days after both sessions were last active. They differ in being kept, so a
  // single match, s2, shows that this alone spares s1.
  applyCleanup(m, kLongAgo + 100 * 86400);
  ASSERT_EQ(m.history.deletion.cleanup.matches.size(), 1u);
  EXPECT_EQ(m.history.deletion.cleanup.matches[0]->ID, "s2");
}

TEST_F(KeepTest, ResumingASessionClaudeDeletedPutsItsFileBackFirst) {
  auto s = add("s1", "bring it back");
  // Remembered here because FilePath is pointed at the opened copy below.
  const std::string file = s->FilePath;
  run(key("a"));
  ASSERT_FALSE(platform::removeFile(file));
  std::string open;
  // From here the session is set up as one that lives on in its copy: claude's file is gone, and
  // FilePath names what openKept produced.
  ASSERT_FALSE(history::openKept(home.path(), history::listKept(home.path()).at("s1"), open));
  s->FilePath = open;
  s->KeptOnly = true;

  tui::Cmd putBack = key("enter");
  ASSERT_TRUE(putBack);
  // The key alone must not touch the disk; the file appears once the command has run.
  EXPECT_FALSE(platform::fileExists(file)) << "put back on a worker, not on the loop";
  auto msg = testing::runCmd(putBack);
  // The pointer form of any_cast gives null for another message type instead of throwing, so a
  // wrong message fails the test cleanly.
  ASSERT_TRUE(msg && std::any_cast<KeptPutBackMsg>(&*msg));
  EXPECT_TRUE(std::any_cast<KeptPutBackMsg>(&*msg)->failure.empty());
  // The same bytes that add wrote, after a round trip through the compressed copy.
  EXPECT_EQ(korvel::testing::readFile(file), "{\"type\":\"user\"}\n");

  // A copy that is gone meanwhile: told, and nothing resumed.
  m.Update(KeptPutBackMsg{"s1", "/w/a", "", "its kept copy is gone"});
  EXPECT_NE(screen().find("not resumed: its kept copy is gone"), std::string::npos) << screen();
}

}  // namespace
}  // namespace korvel::app
