// The history tab's filter and the content search started from it, driven
// through the model's keys and messages: which sessions each query lets
// through, the directory rows and their counts, where the cursors end up,
// the query line's keys, a rescan under a filter, and a content search with
// a scripted engine in place of the real one.
#include "app/filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "app/commands.h"
#include "app/navigation.h"
#include "app/render.h"
#include "app/schedule.h"
#include "history/favorites.h"
#include "style/palette.h"
#include "model_fixture.h"
#include "view_fixture.h"

namespace korvel::app {
namespace {

using testing::FakeServices;
using testing::makeProject;
using testing::SessionDraft;
using testing::TempHome;
using testing::TestCatalogue;
using viewtest::stripAll;

// A content search that reports what the test scripted, and records what it
// was asked to search and whether it was stopped.
class ScriptedSearch : public ContentSearchRun {
 public:
  std::vector<history::SearchTarget> targets;
  history::SearchTargets given;  // the list itself, as handed over
  history::Query query;
  std::vector<history::SearchHit> hits;  // handed out by the next takeHits
  history::SearchProgress now;
  int cancels = 0;
  int waits = 0;

  // A cancelled run also counts as done, so whoever reads the progress afterwards sees that
  // nothing more will come.
  void cancel() override {
    ++cancels;
    now.cancelled = true;
    now.done = true;
  }
  // The exchange leaves the list empty, so scripted hits are handed out once and a second call
  // returns none until the test sets new ones.
  std::vector<history::SearchHit> takeHits() override { return std::exchange(hits, {}); }
  history::SearchProgress progress() const override { return now; }
  // Returns at once whatever the timeout, so calling the wait command in a test never blocks; the
  // count shows that the command did ask.
  bool waitForNews(std::chrono::milliseconds) override {
    ++waits;
    return true;
  }
};

class FilterTest : public ::testing::Test {
 protected:
  FilterTest() {
    seams_ = services_.seams();
    seams_.startContentSearch = [this](history::SearchTargets targets, history::Query query) {
      auto run = std::make_shared<ScriptedSearch>();
      run->targets = *targets;
      run->given = targets;
      run->query = std::move(query);
      runs.push_back(run);
      return std::shared_ptr<ContentSearchRun>(run);
    };
    seams_.makeSnippet = [this](const std::string& path, const history::HitLine& first,
                                const history::Query& query) -> std::optional<history::Snippet> {
      asked.push_back({path, first, query.words});
      const auto it = snippets.find(path);
      if (it == snippets.end()) return std::nullopt;
      return it->second;
    };
    seams_.startIndexRefresh = [this](history::SearchTargets targets) {
      auto run = std::make_shared<ScriptedSearch>();
      run->targets = *targets;
      refreshes.push_back(run);
      return std::shared_ptr<ContentSearchRun>(run);
    };
    scoped_.emplace(seams_);
    m = NewModel();
    m.width = 120;
    m.height = 30;
    m.history.Loaded = true;
    m.history.Favorites.emplace();
    m.history.Projects = store();
  }

  // Rows: 0 全部, 1 最近, 2 ★ 收藏, 3 alpha, 4 中文项目, 5 beta, 6 工作空间.
  static std::vector<history::ProjectPtr> store() {
    // Under 全部 the sessions stand in this order, so a1 to a3 are at 0 to 2, c1 at 3, b1 at 4 and
    // b2ffee at 5; the cursor tests rely on these positions. Each call makes new session objects
    // with the same IDs, as a rescan would.
    return {
        makeProject("/w/alpha", {SessionDraft("a1").first("Fix the PARSER bug"),
                                 SessionDraft("a2").summary("Café crème à Paris"),
                                 SessionDraft("a3").first("ΟΔΟΣ και δρόμοι")}),
        makeProject("/w/中文项目", {SessionDraft("c1").first("修复解析器错误")}),
        makeProject("/w/beta", {SessionDraft("b1")
                                    .first("plain")
                                    .title("Nightly")
                                    .completed({"ship release"})
                                    .pending({"write docs"}),
                                SessionDraft("b2ffee").first("plain")}),
    };
  }

  // Sends the text as one key per character, the way a terminal reports typing. A blank goes as
  // the key name "space".
  void type(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so they are added to the byte that
      // began it: "解" is three bytes but one key.
      std::size_t n = 1;
      while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
      const std::string key = text.substr(i, n);
      press(key == " " ? "space" : key);
      i += n;
    }
  }
  tui::Cmd press(const std::string& key) { return m.Update(tui::KeyMsg{key}); }

  std::vector<std::string> listedIDs() {
    std::vector<std::string> ids;
    for (const auto& s : currentSessions(m)) ids.push_back(s->ID);
    return ids;
  }
  std::string currentID() {
    auto s = currentSession(m);
    return s ? s->ID : "";
  }
  std::vector<std::string> dirLines() { return stripAll(dirColumnLines(m, 24, 20)); }
  std::vector<std::string> detailLines() { return stripAll(detailColumnLines(m, 60, 30)); }
  bool detailShows(const std::string& text) {
    const auto lines = detailLines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  // The commands of a batch (which `cmd` must be).
  static std::vector<tui::Cmd> batchOf(const tui::Cmd& cmd) {
    if (!cmd) {
      ADD_FAILURE() << "no command";
      return {};
    }
    std::optional<tui::Msg> msg = cmd();
    const auto* batch = msg ? std::any_cast<tui::BatchMsg>(&*msg) : nullptr;
    if (batch == nullptr) {
      ADD_FAILURE() << "not a batch";
      return {};
    }
    return batch->cmds;
  }
  // Runs a snippet command and hands its answer to the model; what the
  // model asks for next.
  tui::Cmd answer(const tui::Cmd& snippet) {
    if (!snippet) {
      ADD_FAILURE() << "no snippet asked for";
      return {};
    }
    std::optional<tui::Msg> msg = snippet();
    if (!msg || !std::any_cast<SnippetMsg>(&*msg)) {
      ADD_FAILURE() << "not a snippet's answer";
      return {};
    }
    return m.Update(*msg);
  }
  // The search reports `hits` (of the latest run) and goes on, or ends.
  tui::Cmd report(std::vector<history::SearchHit> hits, tui::Cmd& wait, bool done = false) {
    runs.back()->hits = std::move(hits);
    runs.back()->now = {done ? 6 : 1, 6, done, false};
    std::optional<tui::Msg> msg = wait();
    if (!msg) {
      ADD_FAILURE() << "no report";
      return {};
    }
    return m.Update(*msg);
  }

  FakeServices services_;
  CommandSeams seams_;
  std::optional<ScopedCommandSeams> scoped_;
  TestCatalogue catalogue_;
  TempHome home_;
  Model m;
  std::vector<std::shared_ptr<ScriptedSearch>> runs;
  std::vector<std::shared_ptr<ScriptedSearch>> refreshes;  // of the index
  // Snippets: the answer by file path (none when absent), and each ask.
  std::map<std::string, history::Snippet> snippets;
  struct Ask {
    std::string path;
    history::HitLine first;
    std::vector<std::string> words;
  };
  std::vector<Ask> asked;
};

// Each query is judged while its line is still open, so the list has to follow the typing without
// Enter. Words may match in different fields: "docs release" finds b1 through one pending and one
// completed item.
TEST_F(FilterTest, QueryRules) {
  const std::vector<std::string> all = {"a1", "a2", "a3", "c1", "b1", "b2ffee"};
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"several words in any order", "bug parser", {"a1"}},
      {"every word must occur", "parser crash", {}},
      {"ASCII case", "Parser", {"a1"}},
      {"Latin accents fold", "CAFÉ CRÈME", {"a2"}},
      {"Greek final sigma", "οδος", {"a3"}},
      {"CJK without word breaks", "解析", {"c1"}},
      {"only the directory path", "/w/beta", {"b1", "b2ffee"}},
      {"the directory's CJK name", "中文", {"c1"}},
      {"only the ID", "b2ff", {"b2ffee"}},
      {"done and pending items", "docs release", {"b1"}},
      {"custom title", "nightly", {"b1"}},
      {"nothing matches", "zzz", {}},
      {"white space only sets no filter", "   ", all},
      {"digits and tab keys are text", "12", {}},
  };
  for (const auto& c : cases) {
    // Clears the previous case's query, since `/` would otherwise go on editing it.
    press("esc");
    press("/");
    type(c.query);
    EXPECT_TRUE(m.history.filter.editing) << c.name;
    EXPECT_EQ(m.history.filter.query, c.query) << c.name;
    // Typing "12" must not have switched to another tab.
    EXPECT_TRUE(m.IsHistoryTab()) << c.name;
    EXPECT_EQ(listedIDs(), c.ids) << c.name;
  }
}

TEST_F(FilterTest, DirectoryRowsCountMatchesAndHideEmptyDirectories) {
  // Both a1 and b1 are starred but "plain" matches just b1, so the favourites row has to count 1
  // and not 2.
  m.history.Favorites = history::FavoriteSet{"b1", "a1"};
  press("/");
  type("plain");
  // The number in a project row is the index into Projects, not the row on the screen: beta stays
  // project 2 although it now stands on row 3.
  EXPECT_EQ(dirRows(m), (std::vector<DirRow>{{DirRowKind::All},
                                             {DirRowKind::Recent},
                                             {DirRowKind::Favorites},
                                             {DirRowKind::Project, 2},
                                             {DirRowKind::Workspace}}));
  const auto lines = dirLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[0].find("全部"), std::string::npos);
  EXPECT_NE(lines[0].find("(2)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("最近"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("(2)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("(1)"), std::string::npos) << lines[2];  // b1 only
  EXPECT_NE(lines[3].find("beta"), std::string::npos);
  EXPECT_NE(lines[3].find("(2)"), std::string::npos);
  for (const auto& l : lines) EXPECT_EQ(l.find("alpha"), std::string::npos) << l;

  press("esc");
  // Three fixed rows, three projects and the workspace row are back once the filter is cleared.
  EXPECT_EQ(dirRows(m).size(), 7u);
  EXPECT_NE(dirLines()[0].find("(6)"), std::string::npos);
}

TEST_F(FilterTest, CursorStaysOnItsSessionOrIsClamped) {
  // In the fourth case beta moves from row 5 to row 3, because alpha and 中文项目 are hidden, and the
  // cursor goes with it. In the last one 中文项目 itself is hidden; row 4 is then the workspace row,
  // which shows no session, hence the empty ID.
  struct Case {
    const char* name;
    std::int64_t dir, sess;
    std::string query;
    std::int64_t wantDir, wantSess;
    std::string wantID;
  } cases[] = {
      {"the session still matches: followed", 0, 4, "nightly", 0, 0, "b1"},
      {"it no longer matches: clamped", 0, 4, "fix", 0, 0, "a1"},
      {"clamped to the shorter list", 0, 5, "/w/alpha", 0, 2, "a3"},
      {"its directory still shows: followed", 5, 1, "plain", 3, 1, "b2ffee"},
      {"its directory is hidden: row clamped", 4, 0, "parser", 4, 0, ""},
  };
  for (const auto& c : cases) {
    press("esc");
    // The cursors are set on the unfiltered list before the query opens. The filter applies at
    // each typed character, so the cursor passes through the intermediate lists and not just the
    // final one.
    m.history.DirCursor = c.dir;
    m.history.SessCursor = c.sess;
    press("/");
    type(c.query);
    EXPECT_EQ(m.history.DirCursor, c.wantDir) << c.name;
    EXPECT_EQ(m.history.SessCursor, c.wantSess) << c.name;
    EXPECT_EQ(currentID(), c.wantID) << c.name;
  }
  // Clearing the filter keeps the cursor on the session it shows.
  press("esc");
  m.history.DirCursor = 0;
  m.history.SessCursor = 0;
  press("/");
  type("docs");
  ASSERT_EQ(currentID(), "b1");
  // Under "docs" b1 was at position 0. In the full list it is at 4, so keeping the number instead
  // of the session would land on a1.
  press("esc");
  EXPECT_EQ(m.history.SessCursor, 4);
  EXPECT_EQ(currentID(), "b1");
}

// Each key is pressed with the line open, and the line has to stay open whatever the key does. For
// "foo bar  " ctrl+w removes the two trailing blanks and then "bar", but keeps the blank after
// "foo".
TEST_F(FilterTest, QueryLineKeys) {
  struct Case {
    const char* name;
    std::string start, key, want;
  } cases[] = {
      {"backspace drops a character", "foo bar", "backspace", "foo ba"},
      {"backspace drops a whole CJK character", "解析", "backspace", "解"},
      {"backspace on nothing", "", "backspace", ""},
      {"ctrl+u clears", "foo bar", "ctrl+u", ""},
      {"ctrl+w drops the last word", "foo bar", "ctrl+w", "foo "},
      {"ctrl+w drops the blanks, then the word", "foo bar  ", "ctrl+w", "foo "},
      {"q is text", "", "q", "q"},
      {"a key name is not text", "ab", "down", "ab"},
  };
  for (const auto& c : cases) {
    press("esc");
    press("/");
    type(c.start);
    press(c.key);
    EXPECT_EQ(m.history.filter.query, c.want) << c.name;
    EXPECT_TRUE(m.history.filter.editing) << c.name;
  }
}

TEST_F(FilterTest, EnterKeepsTheFilterSlashEditsEscClears) {
  press("/");
  type("alpha");
  press("enter");
  EXPECT_FALSE(m.history.filter.editing);
  EXPECT_EQ(m.history.filter.query, "alpha");
  EXPECT_EQ(sessionsPanelTitle(m), "sessions [alpha]");
  const std::string frame = viewtest::stripAnsi(render(m));
  EXPECT_NE(frame.find("sessions [alpha]"), std::string::npos);

  // Closed: keys are keys again ("j" moves, it is not typed).
  m.history.FocusPanel = HistoryFocus::Sessions;
  // The filter leaves alpha's three sessions, so there is room to move from 0 to 1.
  press("j");
  EXPECT_EQ(m.history.filter.query, "alpha");
  EXPECT_EQ(m.history.SessCursor, 1);

  // Reopening continues with the existing query, which is why four backspaces are needed to get
  // from "alpha" to "a".
  press("/");
  EXPECT_TRUE(m.history.filter.editing);
  press("backspace");
  press("backspace");
  press("backspace");
  press("backspace");
  type("ll");
  EXPECT_EQ(m.history.filter.query, "all");  // "alpha" -> "a" -> "all"
  press("enter");
  press("esc");  // the search started by Enter stops first
  EXPECT_EQ(m.history.filter.query, "all");
  press("esc");  // then the filter goes
  EXPECT_EQ(m.history.filter.query, "");
  EXPECT_FALSE(m.history.filter.active());
  EXPECT_EQ(sessionsPanelTitle(m), "sessions");
  EXPECT_EQ(listedIDs().size(), 6u);
}

TEST_F(FilterTest, StatusAreaShowsTheQueryLineWithItsCursor) {
  EXPECT_EQ(filterStatusText(m), "");
  press("/");
  type("x y");
  const std::string line = viewtest::stripAnsi(filterStatusText(m));
  // Searching backwards from position 0 can match just at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(line.rfind(" / x y ", 0), 0u) << line;
  const auto frame = viewtest::plainLines(render(m));
  ASSERT_GE(frame.size(), 2u);
  // The query line is the second line from the bottom of the frame.
  EXPECT_EQ(frame[frame.size() - 2].rfind(" / x y", 0), 0u) << frame[frame.size() - 2];
}

TEST_F(FilterTest, RescanKeepsTheFilterOnTheNewList) {
  press("/");
  type("beta");
  press("enter");
  press("esc");  // stop the search; the filter stays
  m.history.DirCursor = 0;
  m.history.SessCursor = 1;
  ASSERT_EQ(currentID(), "b2ffee");

  auto projects = store();
  // The new session goes to the front of beta, so b2ffee moves from position 1 to 2. The session
  // objects are new as well, so the cursor can follow it by its ID but not by its address.
  projects[2]->Sessions.insert(projects[2]->Sessions.begin(),
                               testing::makeSession(SessionDraft("b0").cwd("/w/beta")));
  m.Update(ScanCompleteMsg{projects, {"b0"}, {}});
  EXPECT_EQ(m.history.filter.query, "beta");
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{"b0", "b1", "b2ffee"}));
  EXPECT_EQ(currentID(), "b2ffee");
  EXPECT_EQ(m.history.SessCursor, 2);
}

// The favourites row under a filter follows a star set or cleared, and a
// rescan that moves the starred sessions within their directory.
TEST_F(FilterTest, FavouritesRowFollowsStarsAndRescans) {
  // A star is a change of the file: what it holds is the set.
  testing::writeFile(history::favoritesPath(home_.path()), R"(["a1","b1"])");
  m.history.Favorites = history::FavoriteSet{"a1", "b1"};
  press("/");
  // The path part "/w/" occurs in every session of the store, so a filter is active but hides
  // nothing, and the directory rows keep their usual numbers.
  type("/w/");
  press("enter");
  press("esc");  // stop the search; the filter stays
  m.history.DirCursor = 2;
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{"a1", "b1"}));

  m.history.DirCursor = 3;  // alpha
  m.history.SessCursor = 2;
  press("f");  // stars a3
  m.history.DirCursor = 2;
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{"a1", "a3", "b1"}));

  auto projects = store();
  auto& alpha = projects[0]->Sessions;
  std::rotate(alpha.begin(), alpha.begin() + 1, alpha.end());  // a2 a3 a1
  ScanCompleteMsg scan{projects, {}, {}};
  scan.SearchTexts.build(projects);  // as the scan's worker makes them
  m.Update(scan);
  m.history.DirCursor = 2;
  // The starred sessions follow the order of the new list, with a3 ahead of a1, and not the order
  // in which they were starred.
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{"a3", "a1", "b1"}));
  press("/");
  type("a");  // the query is now "/w/a": alpha only
  m.history.DirCursor = 2;
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{"a3", "a1"}));
}

// A scan's texts are folded off the loop while its list is drawn; a filter
// typed right after takes them (waiting if need be). The next scan's fold
// takes over the text of every session that did not change and folds the
// changed one afresh.
TEST_F(FilterTest, ScansFoldTheirTextsOffTheLoopAndKeepTheUnchanged) {
  auto scan = [this](std::vector<history::ProjectPtr> projects) {
    services_.scan.projects = std::move(projects);
    std::optional<tui::Msg> msg = testing::runCmd(startScan(m));
    for (int n = 0; n < 50 && msg && std::any_cast<ScanProgressMsg>(&*msg); ++n) msg = m.Update(*msg)();
    ASSERT_TRUE(msg && std::any_cast<ScanCompleteMsg>(&*msg));
    EXPECT_TRUE(std::any_cast<ScanCompleteMsg>(&*msg)->FoldedTexts.valid());
    m.Update(*msg);
  };
  scan(store());
  m.history.DirCursor = 0;
  press("/");
  type("paris");
  EXPECT_EQ(listedIDs(), std::vector<std::string>{"a2"});

  auto changed = store();
  changed[0]->Sessions[1]->AISummary = "London fog";
  scan(changed);  // lands with the filter set: the texts are taken at once
  EXPECT_EQ(m.history.filter.folded.reused(), 5u);
  EXPECT_TRUE(listedIDs().empty());
  for (int i = 0; i < 5; ++i) press("backspace");
  type("london");
  EXPECT_EQ(listedIDs(), std::vector<std::string>{"a2"});
}

// A summary that arrives while a scan runs is held back and given to that
// scan's list as it lands; the texts folded for the list have it too.
TEST_F(FilterTest, ASummaryHeldBackDuringAScanIsInTheFoldedTexts) {
  services_.scan.projects = store();
  tui::Cmd scanCmd = startScan(m);
  m.Update(SummaryResultMsg{"a1", "Zebra crossing", {}, {}});
  ASSERT_EQ(m.summaries.deferred.size(), 1u);
  std::optional<tui::Msg> msg = testing::runCmd(scanCmd);
  for (int n = 0; n < 50 && msg && std::any_cast<ScanProgressMsg>(&*msg); ++n) msg = m.Update(*msg)();
  ASSERT_TRUE(msg && std::any_cast<ScanCompleteMsg>(&*msg));
  m.Update(*msg);
  EXPECT_EQ(m.history.Projects[0]->Sessions[0]->AISummary, "Zebra crossing");
  m.history.DirCursor = 0;
  press("/");
  type("zebra");
  EXPECT_EQ(listedIDs(), std::vector<std::string>{"a1"});
}

TEST_F(FilterTest, SummaryChangesWhatMatches) {
  press("/");
  type("tokenizer");
  press("enter");
  // Enter also started a content search; this stops it and leaves the query in place, so the
  // change below can come from nothing but the summary.
  press("esc");
  ASSERT_TRUE(listedIDs().empty());
  // The new summary has to reach the searchable text of c1 and the filtered list at once, with no
  // key pressed in between.
  applySummary(m, "c1", "Rewrote the tokenizer", {}, {});
  EXPECT_EQ(listedIDs(), std::vector<std::string>{"c1"});
}

TEST_F(FilterTest, ContentSearchStartsOnEnterForTwoCharactersOrMore) {
  press("/");
  type("x");
  EXPECT_FALSE(press("enter"));
  EXPECT_TRUE(runs.empty());

  // The line reopens with "x" still in it, so the query becomes "xé": two characters in three
  // bytes, just enough for a content search.
  press("/");
  type("é");
  ASSERT_TRUE(press("enter"));
  ASSERT_EQ(runs.size(), 1u);
  const auto& targets = runs[0]->targets;
  // The search covers all six sessions, although none of them matches "xé" in the fields the
  // filter reads: the word may still occur in the conversation.
  ASSERT_EQ(targets.size(), 6u);
  EXPECT_EQ(targets[0].sessionID, "a1");
  EXPECT_EQ(targets[0].filePath, "/store/a1.jsonl");
  EXPECT_EQ(runs[0]->query.words, std::vector<std::string>{"xé"});
  EXPECT_TRUE(m.history.filter.searching());
}

TEST_F(FilterTest, ContentHitsJoinTheListMarkedWithASnippet) {
  press("/");
  type("tokenizer");
  tui::Cmd wait = press("enter");
  ASSERT_TRUE(wait);
  ASSERT_EQ(runs.size(), 1u);
  auto run = runs[0];
  EXPECT_TRUE(listedIDs().empty());

  run->hits = {{"c1", 3, {40, 200}}};
  run->now = {4312, 9509, false, false};
  snippets["/store/c1.jsonl"] = {"...the tokenizer splits...", {{7, 16}}};
  auto msg = wait();
  ASSERT_TRUE(msg);
  EXPECT_EQ(run->waits, 1);
  // It waits again while the search runs, and asks for the snippet of the
  // match the cursor now stands on.
  std::vector<tui::Cmd> next = batchOf(m.Update(*msg));
  ASSERT_EQ(next.size(), 2u);
  wait = next[0];
  EXPECT_EQ(listedIDs(), std::vector<std::string>{"c1"});
  m.history.FocusPanel = HistoryFocus::Sessions;  // the detail is the session's
  EXPECT_TRUE(detailShows("3 messages"));
  EXPECT_FALSE(detailShows("tokenizer splits")) << "no snippet before its answer";
  EXPECT_FALSE(answer(next[1]));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/store/c1.jsonl");
  EXPECT_EQ(asked[0].first, (history::HitLine{40, 200}));
  EXPECT_EQ(asked[0].words, std::vector<std::string>{"tokenizer"});
  EXPECT_EQ(viewtest::stripAnsi(filterStatusText(m)), " searching 4,312 / 9,509 …");
  EXPECT_NE(dirLines()[0].find("(1)"), std::string::npos);

  const auto sess = stripAll(sessColumnLines(m, 60, 10));
  ASSERT_FALSE(sess.empty());
  EXPECT_NE(sess[0].find("»3 修复解析器错误"), std::string::npos) << sess[0];
  const auto detailStyled = detailColumnLines(m, 60, 30);
  const auto detail = stripAll(detailStyled);
  auto at = std::find_if(detail.begin(), detail.end(), [](const std::string& l) {
    return l.find("the tokenizer splits") != std::string::npos;
  });
  ASSERT_NE(at, detail.end());
  EXPECT_NE(std::find_if(detail.begin(), detail.end(),
                         [](const std::string& l) {
                           return l.find("3 messages") != std::string::npos;
                         }),
            detail.end());
  const std::string& styled = detailStyled[static_cast<std::size_t>(at - detail.begin())];
  EXPECT_NE(styled.find(style::Style().Bold().Foreground(style::Warning).Render("tokenizer")),
            std::string::npos)
      << "the query is highlighted";

  run->now = {9509, 9509, true, false};
  msg = wait();
  EXPECT_FALSE(m.Update(*msg)) << "no more waiting once done";
  EXPECT_FALSE(m.history.filter.searching());
  EXPECT_EQ(viewtest::stripAnsi(filterStatusText(m)), " found in 1 conversations");
}

TEST_F(FilterTest, EscOrANewQueryStopsTheSearchAndItsLateReportsAreIgnored) {
  press("/");
  type("tokenizer");
  tui::Cmd wait = press("enter");
  ASSERT_EQ(runs.size(), 1u);
  press("esc");
  EXPECT_EQ(runs[0]->cancels, 1);
  EXPECT_FALSE(m.history.filter.searching());
  EXPECT_EQ(m.history.filter.query, "tokenizer");

  runs[0]->hits = {{"c1", 1, {0, 10}}};
  auto late = wait();
  ASSERT_TRUE(late);
  EXPECT_FALSE(m.Update(*late));
  EXPECT_TRUE(listedIDs().empty()) << "a stopped search's hits are dropped";

  // Enter starts a second search; editing the query stops it.
  wait = press("/");
  ASSERT_FALSE(wait);
  press("enter");
  ASSERT_EQ(runs.size(), 2u);
  press("/");
  press("s");
  EXPECT_EQ(runs[1]->cancels, 1);
  EXPECT_FALSE(m.history.filter.searching());

  // Leaving the program stops a running one.
  press("enter");
  ASSERT_EQ(runs.size(), 3u);
  stopContentSearch(m);
  EXPECT_EQ(runs[2]->cancels, 1);
}

// The snippet is made for the match under the session cursor alone, one at
// a time, each once; an answer for another search's matches, or for a
// session the cursor has left, changes nothing that is shown.
TEST_F(FilterTest, SnippetIsAskedForTheMatchUnderTheCursor) {
  m.history.FocusPanel = HistoryFocus::Sessions;
  snippets["/store/c1.jsonl"] = {"c1 tokenizer", {{3, 12}}};
  snippets["/store/a2.jsonl"] = {"a2 tokenizer", {{3, 12}}};
  press("/");
  type("tokenizer");
  tui::Cmd wait = press("enter");
  EXPECT_FALSE(requestSnippet(m)) << "nothing found yet";

  std::vector<tui::Cmd> next = batchOf(report({{"c1", 2, {10, 20}}, {"a2", 1, {30, 40}}}, wait));
  ASSERT_EQ(next.size(), 2u);
  wait = next[0];
  const std::vector<std::string> listed = listedIDs();
  ASSERT_EQ(listed.size(), 2u);
  const std::string top = currentID(), other = listed[0] == top ? listed[1] : listed[0];

  // Down while the first is being made: the other waits its turn.
  EXPECT_FALSE(press("down"));
  EXPECT_EQ(currentID(), other);
  const tui::Cmd second = answer(next[1]);  // the first's answer asks for the one now under the cursor
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/store/" + top + ".jsonl");
  EXPECT_FALSE(detailShows(top + " tokenizer")) << "the answer for the session the cursor left";
  EXPECT_FALSE(answer(second));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].path, "/store/" + other + ".jsonl");
  EXPECT_TRUE(detailShows(other + " tokenizer"));
  // Back up: made already, not asked again, shown.
  EXPECT_FALSE(press("up"));
  EXPECT_TRUE(detailShows(top + " tokenizer"));
  EXPECT_FALSE(report({}, wait, true)) << "the last report, without hits, asks for nothing";
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(FilterTest, ASnippetForAnEarlierSearchIsDropped) {
  m.history.FocusPanel = HistoryFocus::Sessions;
  snippets["/store/c1.jsonl"] = {"old tokenizer", {{4, 13}}};
  press("/");
  type("tokenizer");
  tui::Cmd wait = press("enter");
  std::vector<tui::Cmd> next = batchOf(report({{"c1", 1, {10, 20}}}, wait));
  ASSERT_EQ(next.size(), 2u);
  const tui::Cmd old = next[1];

  // Another query while the first snippet is being made: its search finds
  // the same session, whose snippet is asked for again, for it.
  press("/");
  press("backspace");
  wait = press("enter");
  ASSERT_EQ(runs.size(), 2u);
  next = batchOf(report({{"c1", 1, {50, 60}}}, wait));
  ASSERT_EQ(next.size(), 2u) << "the earlier ask being made does not hold the new one back";
  EXPECT_FALSE(answer(old));
  EXPECT_FALSE(detailShows("old tokenizer")) << "made for the other query";
  snippets["/store/c1.jsonl"] = {"new tokenize", {{4, 12}}};
  EXPECT_FALSE(answer(next[1]));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].first, (history::HitLine{50, 60}));
  EXPECT_EQ(asked[1].words, std::vector<std::string>{"tokenize"});
  EXPECT_TRUE(detailShows("new tokenize"));

  // A file that no longer holds the hit: the match shows its count and no
  // snippet, and is not asked again.
  press("/");
  press("backspace");
  wait = press("enter");
  snippets.clear();
  next = batchOf(report({{"c1", 4, {70, 80}}}, wait));
  ASSERT_EQ(next.size(), 2u);
  EXPECT_FALSE(answer(next[1]));
  EXPECT_TRUE(detailShows("4 messages"));
  EXPECT_FALSE(detailShows("tokeniz"));
  EXPECT_FALSE(press("up"));
  EXPECT_EQ(asked.size(), 3u);
}

// Each search is handed the sessions' files of the list as it is: the same
// list while the sessions are the same, a new one once any is another.
TEST_F(FilterTest, SearchesShareTheTargetsUntilTheSessionsChange) {
  const auto search = [&] {
    press("/");
    press("ctrl+u");
    type("tokenizer");
    press("enter");
    return runs.back();
  };
  const auto ids = [](const ScriptedSearch& r) {
    std::vector<std::string> out;
    for (const auto& t : r.targets) out.push_back(t.sessionID);
    return out;
  };
  const auto first = search();
  const auto second = search();
  EXPECT_EQ(first->given, second->given) << "the same sessions: the same list";

  // The same IDs from a new scan are other sessions (their files may have
  // moved): a new list.
  m.Update(ScanCompleteMsg{store(), {}, {}});
  const auto third = search();
  EXPECT_NE(third->given, second->given);
  EXPECT_EQ(ids(*third), ids(*second));

  auto projects = store();
  projects[1]->Sessions.push_back(testing::makeProject("/w/中文项目", {SessionDraft("c2")})->Sessions[0]);
  projects[2]->Sessions.pop_back();
  m.Update(ScanCompleteMsg{projects, {}, {}});
  const auto fourth = search();
  EXPECT_EQ(ids(*fourth), (std::vector<std::string>{"a1", "a2", "a3", "c1", "c2", "b1"}));
  EXPECT_EQ(fourth->targets[4].filePath, "/store/c2.jsonl");
}

// Each scan that lands brings the index up to date over every session of
// the new list, replacing a refresh still running: after the list's first
// frame, on the message its landing sends. A content search stops it, and no
// refresh starts while a search runs.
TEST_F(FilterTest, ScansRefreshTheIndexAndSearchesTakeOver) {
  // The landing's commands run as workers would; what they send comes back
  // through Update when it is the refresh's turn.
  auto land = [this](tui::Cmd cmd) {
    std::vector<tui::Cmd> cmds{std::move(cmd)};
    int due = 0;
    while (!cmds.empty()) {
      tui::Cmd c = std::move(cmds.back());
      cmds.pop_back();
      std::optional<tui::Msg> msg = testing::runCmd(c);
      if (!msg) continue;
      if (auto* batch = std::any_cast<tui::BatchMsg>(&*msg)) {
        for (auto& b : batch->cmds) cmds.push_back(std::move(b));
      } else if (std::any_cast<IndexRefreshDueMsg>(&*msg)) {
        ++due;
        m.Update(*msg);
      }
    }
    return due;
  };
  tui::Cmd landed = m.Update(ScanCompleteMsg{store(), {}, {}});
  EXPECT_TRUE(refreshes.empty()) << "not before the list is drawn";
  EXPECT_EQ(land(std::move(landed)), 1);
  ASSERT_EQ(refreshes.size(), 1u);
  ASSERT_EQ(refreshes[0]->targets.size(), 6u);
  EXPECT_EQ(refreshes[0]->targets[3].sessionID, "c1");
  EXPECT_EQ(refreshes[0]->targets[3].filePath, "/store/c1.jsonl");
  EXPECT_TRUE(runs.empty());

  land(m.Update(ScanCompleteMsg{store(), {}, {}}));
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_EQ(refreshes[0]->cancels, 1);

  press("/");
  type("parser");
  ASSERT_TRUE(press("enter"));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(refreshes[1]->cancels, 1);
  EXPECT_EQ(m.history.indexRefresh, nullptr);

  EXPECT_EQ(land(m.Update(ScanCompleteMsg{store(), {}, {}})), 0) << "the search still runs";
  EXPECT_EQ(refreshes.size(), 2u);
  stopContentSearch(m);
  landed = m.Update(ScanCompleteMsg{store(), {}, {}});
  // A search started between the landing and its refresh's turn.
  startContentSearch(m);
  ASSERT_EQ(runs.size(), 2u);
  land(std::move(landed));
  EXPECT_EQ(refreshes.size(), 2u) << "none beside a search";
  stopContentSearch(m);
  land(m.Update(ScanCompleteMsg{store(), {}, {}}));
  EXPECT_EQ(refreshes.size(), 3u);
  EXPECT_EQ(refreshes[2]->cancels, 0);
}

// Texts replaced one by one (summaries arriving) stay right, before and
// after the buffer drops the replaced bytes.
TEST(SearchTexts, ReplacedTextsStayRight) {
  // The project in the middle has no sessions, so finding the texts of the one after it has to
  // cope with an empty project.
  std::vector<history::ProjectPtr> projects = {
      testing::makeProject("/p", {SessionDraft("x1").first("one"), SessionDraft("x2")}),
      testing::makeProject("/q", {}),
      testing::makeProject("/r", {SessionDraft("y1").first("Three")})};
  SearchTexts texts;
  EXPECT_FALSE(texts.fits(projects));
  texts.build(projects);
  ASSERT_TRUE(texts.fits(projects));
  std::vector<std::vector<std::string>> want;
  for (const auto& p : projects) {
    want.emplace_back();
    for (const auto& sess : p->Sessions) want.back().push_back(sessionSearchText(*sess));
  }
  for (int round = 0; round < 40; ++round) {
    // Every third round replaces the text of y1, the others alternate between x1 and x2: rounds 0,
    // 1 and 2 go to (2, 0), (0, 1) and (0, 0).
    const std::size_t p = round % 3 == 0 ? 2 : 0;
    const std::size_t j = p == 0 ? static_cast<std::size_t>(round % 2) : 0;
    // The lengths rise by 7 and wrap at 90, giving 84 in round 12 and 1 in round 13, so
    // replacements are both longer and shorter than what they replace.
    want[p][j] = std::string(static_cast<std::size_t>(round * 7 % 90), 'a' + round % 26) + "\n";
    texts.replace(p, j, want[p][j]);
    // All the texts are compared after each replacement, not just the new one, because moving the
    // stored bytes could damage a neighbour.
    for (std::size_t q = 0; q < want.size(); ++q) {
      for (std::size_t k = 0; k < want[q].size(); ++k)
        ASSERT_EQ(texts.text(q, k), want[q][k]) << "round " << round;
    }
  }
  // The texts were built for an empty middle project; a session added there makes them out of
  // date, which fits has to notice.
  projects[1]->Sessions.push_back(testing::makeSession(SessionDraft("z1")));
  EXPECT_FALSE(texts.fits(projects));
}

// Texts folded in two steps (a copy, then the fold) are those folded at
// once, on one thread and on two, whatever the fields hold: letters that
// fold, line breaks, UTF-8 cut off at a field's end, bytes that are no
// UTF-8. A second list takes over the folded text of every session whose
// text did not change, and folds the others: a changed summary, a new
// session, a session whose text was replaced, a second session of one ID.
TEST(SearchTexts, AFoldTakesOverTheTextsOfUnchangedSessions) {
  const char* const fields[] = {"Héllo ÀÉÎ", "ΣΑΣ two\nlines", "cut \xE4\xB8", "\xFF\xFE raw",
                                "𐐀 Deseret", "MiXeD CaSe", ""};
  for (const std::size_t count : {std::size_t{7}, std::size_t{2600}}) {
    SCOPED_TRACE(count);
    auto makeList = [&](const std::string& changedSummary) {
      std::vector<history::ProjectPtr> projects;
      for (std::size_t i = 0; i < count; ++i) {
        if (i % 3 == 0) projects.push_back(testing::makeProject("/P/" + std::to_string(i), {}));
        SessionDraft d(("ID" + std::to_string(i)).c_str());
        d.first(fields[i % 7]).title(fields[(i + 2) % 7]).summary(i == 1 ? changedSummary : fields[(i + 4) % 7]);
        if (i % 2 == 0) d.completed({fields[(i + 1) % 7], "Done"});
        projects.back()->Sessions.push_back(testing::makeSession(d));
        projects.back()->Sessions.back()->Cwd = i % 5 == 0 ? "C:\\Work\\" + std::to_string(i) : "/W";
      }
      return projects;
    };
    auto expectFolded = [](const SearchTexts& texts, const std::vector<history::ProjectPtr>& projects) {
      ASSERT_TRUE(texts.fits(projects));
      for (std::size_t p = 0; p < projects.size(); ++p) {
        for (std::size_t j = 0; j < projects[p]->Sessions.size(); ++j)
          ASSERT_EQ(texts.text(p, j), sessionSearchText(*projects[p]->Sessions[j])) << p << " " << j;
      }
    };
    const auto first = makeList("Old Summary");
    SearchTexts before;
    before.take(first);
    EXPECT_FALSE(before.fits(first)) << "not folded yet";
    before.fold();
    expectFolded(before, first);
    EXPECT_EQ(before.reused(), 0u);
    // The last session's summary changed on the loop: its text was replaced.
    const auto& lastProject = first.back();
    lastProject->Sessions.back()->AISummary = "Replaced";
    before.replace(first.size() - 1, lastProject->Sessions.size() - 1,
                   sessionSearchText(*lastProject->Sessions.back()));

    auto second = makeList("New Summary");  // new objects, same texts but ID1's
    second.back()->Sessions.back()->AISummary = "Replaced";
    second.front()->Sessions.push_back(testing::makeSession(SessionDraft("Fresh").first("NEW")));
    second.front()->Sessions.push_back(testing::makeSession(SessionDraft("ID0").first("same ID, other text")));
    SearchTexts after;
    after.build(second, &before);
    expectFolded(after, second);
    // All but ID1 (changed), the replaced last one, Fresh, and the second ID0.
    EXPECT_EQ(after.reused(), count - 2);
  }
}

// A likely session that is listed under another ID (a freed session's
// address reused after a rescan) is not taken for the one looked for.
TEST_F(FilterTest, IndexOfTrustsTheAddressOnlyWithTheID) {
  const SessionList all(m, DirRow{DirRowKind::All});
  ASSERT_EQ(all.size(), 6);
  const auto a2 = reinterpret_cast<std::uintptr_t>(all.at(1).get());
  // The address belongs to a2 at position 1 but the ID asked for is b1, so the address has to be
  // passed over and the ID found at 4.
  EXPECT_EQ(all.indexOf("b1", a2), 4);
  EXPECT_EQ(all.indexOf("a2", a2), 1);
  history::Session elsewhere;
  EXPECT_EQ(all.indexOf("c1", reinterpret_cast<std::uintptr_t>(&elsewhere)), 3);
  // An address that is in the list does not help an ID that is not: the answer is none, and not
  // the position of a2.
  EXPECT_EQ(all.indexOf("nobody", a2), std::nullopt);
}

TEST(SessionSearchText, FoldsEveryFieldOnItsOwnLine) {
  history::Session s;
  s.ID = "ID-1";
  s.FirstMsg = "Héllo";
  // Folding also turns backslashes into slashes, so a Windows path can be found with either letter
  // case and forward slashes.
  s.Cwd = "C:\\Work\\Proj";
  s.Completed = {"A"};
  const std::string text = sessionSearchText(s);
  EXPECT_NE(text.find("héllo\n"), std::string::npos);
  EXPECT_NE(text.find("c:/work/proj\n"), std::string::npos);
  EXPECT_NE(text.find("id-1\n"), std::string::npos);
  // Words never run from one field into the next.
  EXPECT_TRUE(history::matchesFolded(text, history::parseQuery("a c:")));
  // The completed item "A" and the start of the path "C:" would give "ac:" if the fields were
  // joined directly; the line break between them prevents that match.
  EXPECT_FALSE(history::matchesFolded(text, history::parseQuery("ac:")));
}

}  // namespace
}  // namespace korvel::app
