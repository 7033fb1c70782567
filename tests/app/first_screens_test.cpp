// What a new user meets in the first minute: the numbers of the example
// catalogue typed, the 最近 row, dates of other years, the frame filling the
// terminal, the terminal conventions, a launch into a directory that is gone,
// and the help line.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/keys.h"
#include "app/launch.h"
#include "app/navigation.h"
#include "app/render.h"
#include "history/rfc3339.h"
#include "launch_fixture.h"
#include "model_fixture.h"
#include "platform/paths.h"
#include "style/palette.h"
#include "support/temp_home.h"
#include "tui/style.h"
#include "tui/width.h"
#include "view_fixture.h"
#include "workspace/workspace.h"

namespace korvel::app {
namespace {

using korvel::testing::TempHome;
using korvel::testing::writeFile;
using namespace viewtest;
namespace fs = std::filesystem;

// A text that does not parse fails the test with that text in the message, but does not stop it:
// the caller still gets an Instant and carries on.
history::Instant at(const char* rfc3339) {
  history::Instant t;
  EXPECT_TRUE(history::parseRFC3339(rfc3339, t)) << rfc3339;
  return t;
}

// ---- every number of the example catalogue --------------------------------

// The shipped example, installed as the user's configuration, with the
// directories it names made in the temporary home.
class ExampleCatalogue : public ::testing::Test {
 protected:
  // Put back as it was when the test ends.
  testing::TestCatalogue saved;

  // The members declared below are already built when this body runs, so home can be used here.
  // The order inside matters: the configuration is written first, then InitData fills the
  // catalogue that the tests read through workspace::AllWorkspaces.
  ExampleCatalogue() {
    std::string text;
    // readFile's result tests false on success, hence EXPECT_FALSE. The path comes from the source
    // tree, so an edit to the shipped example reaches these tests.
    EXPECT_FALSE(platform::readFile(std::string(KORVEL_SOURCE_DIR) + "/config.example.yaml", text));
    writeFile(home.at(".korvel/config.yaml"), text);
    // A launch into a missing directory is refused, as the gone-directory test shows for src/web,
    // so these have to exist before a number such as 02 can launch its workspace.
    for (const char* dir : {"src/api", "src/web", "src/infra", "dotfiles"})
      fs::create_directories(fs::path(home.at(dir)));
    workspace::InitData();
  }
  TempHome home;
  testing::NoTmux noTmux;
  testing::StartRecorder starts{{}, /*realDirs=*/true};
  testing::ForcedLaunchMode mode{LaunchMode::Tmux};
  testing::FakeServices fake;
  // Built from fake, so it has to stay declared after it; members are destroyed in reverse, and
  // the seams go before the services they came from.
  ScopedCommandSeams seams{fake.seams()};
};

// Keys go through Model::Update one by one, as a user would type them. A leading 0 opens a number
// that starts with 1 or 2, since those two alone switch tabs; 3 needs no such opening.
TEST_F(ExampleCatalogue, EveryNumberCanBeTyped) {
  // The table below rests on the example's contents, so a changed number of workspaces stops the
  // test here instead of failing in several rows.
  ASSERT_EQ(workspace::AllWorkspaces.size(), 5u);
  struct Case {
    std::vector<std::string> keys;
    std::string launched;  // the workspace's title; empty: none
  } cases[] = {
      {{"0", "1", "enter"}, "api"},
      {{"0", "2", "enter"}, "web"},
      {{"3", "enter"}, "infra"},
      {{"0", "1", "0", "enter"}, "dotfiles"},
      {{"0", "1", "1", "enter"}, "scratch"},
      // Once a number is being typed, 1 and 2 are its digits.
      {{"0", "0", "2", "enter"}, "web"},
      {{"3", "1", "enter"}, ""},  // 31: no such workspace
  };
  // A new Model for each row, so that digits or a launch left by one row cannot affect the next.
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& k : c.keys) trace += k + " ";
    SCOPED_TRACE(trace);
    Model m = NewModel();
    m.tab = Tab::Workspace;
    m.wsFocus = WorkspaceFocus::Workspaces;
    for (const auto& k : c.keys) m.Update(tui::KeyMsg{k});
    // Had a 1 or 2 been taken as a tab key, a row such as 0 2 enter could have ended on the
    // history tab.
    EXPECT_FALSE(m.IsHistoryTab());
    // For 31 the expected text is empty: an unknown number launches nothing and leaves no message
    // either.
    EXPECT_EQ(m.launched.text, c.launched);
    // Enter empties the buffer whether or not the number named a workspace.
    EXPECT_EQ(m.inputBuf, "");
  }
}

// The counterpart of the test above: with an empty buffer the same digits are tab keys, and the
// buffer stays empty, so neither of them begins a number.
TEST_F(ExampleCatalogue, OneAndTwoSwitchTabsWhenNothingIsTyped) {
  Model m = NewModel();
  m.tab = Tab::Workspace;
  handleKey(m, "2");
  EXPECT_TRUE(m.IsHistoryTab());
  handleKey(m, "1");
  EXPECT_FALSE(m.IsHistoryTab());
  EXPECT_EQ(m.inputBuf, "");
}

// numberPrompt is called directly with the typed text. A lone 0 gets a hint, a match shows the
// number it resolves to and the title, anything else says there is no such workspace. The number
// is read as decimal despite its leading zero: 010 is 10, not octal 8.
TEST_F(ExampleCatalogue, TheNumberPromptSaysWhatTheDigitsName) {
  struct Case {
    const char* typed;
    const char* prompt;
  } cases[] = {
      {"0", " ▶ num:0 (then the number: 010 is 10) [Enter]go [Esc]cancel"},
      {"01", " ▶ num:01 → 1 api [Enter]go [Esc]cancel"},
      {"010", " ▶ num:010 → 10 dotfiles [Enter]go [Esc]cancel"},
      {"3", " ▶ num:3 → 3 infra [Enter]go [Esc]cancel"},
      {"4", " ▶ num:4 (no such workspace) [Enter]go [Esc]cancel"},
  };
  for (const auto& c : cases) EXPECT_EQ(numberPrompt(c.typed), c.prompt) << c.typed;
}

// ---- a launch into a directory that is gone -------------------------------

TEST_F(ExampleCatalogue, ALaunchIntoAGoneDirectoryLaunchesNothingAndSaysSo) {
  // Removed after the fixture has loaded the catalogue, so workspace 2 is still listed while its
  // directory is gone.
  fs::remove_all(fs::path(home.at("src/web")));
  Model m = NewModel();
  m.tab = Tab::Workspace;
  for (const char* k : {"0", "2", "enter"}) m.Update(tui::KeyMsg{k});
  // Compares the whole StatusMessage, so it must be marked as a failure as well as carry the right
  // text.
  EXPECT_EQ(m.launched, StatusMessage::failed("directory not found: " + home.at("src/web")));
  EXPECT_TRUE(starts.requests().empty());
  m.width = 120;
  m.height = 30;
  // In a frame of 30 rows, index 28 is the row just above the help line, which is the last one at
  // 29.
  EXPECT_NE(plainLines(render(m)).at(28).find("✗ directory not found: "), std::string::npos);
  // The next key takes the message away.
  m.Update(tui::KeyMsg{"j"});
  EXPECT_TRUE(m.launched.empty());

  // A resume and a new session alike.
  m.tab = Tab::History;
  // The path home/gone was never created, so both keys below meet a missing directory.
  m.history.Projects = {testing::makeProject(home.at("gone"), {"s1"})};
  m.history.Loaded = true;
  m.history.Favorites.emplace();
  m.history.FocusPanel = HistoryFocus::Sessions;
  for (const char* k : {"enter", "n"}) {
    m.Update(tui::KeyMsg{k});
    EXPECT_EQ(m.launched, StatusMessage::failed("directory not found: " + home.at("gone"))) << k;
  }
  // The recorder has seen no start from any of the three attempts in this test.
  EXPECT_TRUE(starts.requests().empty());
}

// ---- 最近 and the dates ------------------------------------------------------

TEST(RecentRow, EverySessionTheLastActiveFirst) {
  testing::TestCatalogue catalogue;
  TempHome home;
  Model m = NewModel();
  auto a = testing::makeProject("/w/a", {"a1", "a2"});
  auto b = testing::makeProject("/w/b", {"b1", "b2"});
  // Start, last record and file time: the last activity is the latest.
  struct Times {
    // Each row makes a different time decisive: a2 started in 2025 but its last record is from
    // April 2026, and b1 has no last record, so its file time of May 2026 counts.
    history::SessionPtr s;
    const char* start;
    const char* end;
    const char* file;
  } times[] = {
      {a->Sessions[0], "2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z", "2026-03-01T11:00:00Z"},
      {a->Sessions[1], "2025-11-08T09:00:00Z", "2026-04-02T09:00:00Z", "2025-11-08T09:30:00Z"},
      {b->Sessions[0], "2026-02-01T10:00:00Z", "", "2026-05-01T08:00:00Z"},
      {b->Sessions[1], "2026-01-01T10:00:00Z", "2026-01-01T12:00:00Z", "2026-01-01T12:00:00Z"},
  };
  for (const auto& t : times) {
    t.s->StartTime = at(t.start);
    // An empty end is skipped, since at() would report it as unparsable.
    if (*t.end) t.s->EndTime = at(t.end);
    t.s->ModTime = at(t.file);
  }
  m.history.Projects = {a, b};
  m.history.Loaded = true;
  m.history.Favorites.emplace();
  // Called by hand because the test fills Projects itself; it has to come after the times are set,
  // as they decide the order.
  sortRecent(m);
  const auto rows = dirRows(m);
  // Stops the test before rows[0] to rows[2] are read from a list that is too short.
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0].kind, DirRowKind::All);
  EXPECT_EQ(rows[1].kind, DirRowKind::Recent);
  EXPECT_EQ(rows[2].kind, DirRowKind::Favorites);
  // Index 1 is the 最近 row checked above, so currentSessions lists the sessions of both projects
  // together.
  m.history.DirCursor = 1;
  std::vector<std::string> order;
  for (const auto& s : currentSessions(m)) order.push_back(s->ID);
  // By latest time: b1 on 1 May, a2 on 2 April, a1 on 1 March, b2 on 1 January. Sorting by start
  // alone would put a1 first.
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "a2", "a1", "b2"}));

  // With a filter, those that pass, in the same order.
  for (const auto& s : {a->Sessions[1], b->Sessions[1]}) s->FirstMsg = "needle";
  // After the slash, letters are filter text: n and d, which are commands in the session list,
  // have to end up in the query.
  m.Update(tui::KeyMsg{"/"});
  for (const char* k : {"n", "e", "e", "d", "l", "e"}) m.Update(tui::KeyMsg{k});
  // Set again so that the check does not depend on where typing the filter left the directory
  // cursor.
  m.history.DirCursor = 1;
  order.clear();
  for (const auto& s : currentSessions(m)) order.push_back(s->ID);
  EXPECT_EQ(order, (std::vector<std::string>{"a2", "b2"}));
}

TEST(RecentRow, DatesOfAnotherYearShowTheYear) {
  // The expected texts hold in UTC; west of it, 2027-01-02T00:00:00Z would still be 1 January.
  Zone utc("UTC");
  struct Case {
    const char* time;
    int year;
    const char* shown;
  } cases[] = {
      {"2026-04-18T13:45:00Z", 2026, "04-18 13:45"},
      {"2025-11-08T09:05:00Z", 2026, "2025-11-08 "},
      {"2027-01-02T00:00:00Z", 2026, "2027-01-02 "},
  };
  for (const auto& c : cases) {
    const std::string shown = listTime(at(c.time), c.year);
    EXPECT_EQ(shown, c.shown) << c.time;
    // Both forms take 11 columns, so the list stays aligned: "04-18 13:45" is 5 + 1 + 5, and a
    // full date is 10 plus a trailing space.
    EXPECT_EQ(tui::stringWidth(shown), 11) << c.time;
  }
}

// ---- the frame fills the terminal -----------------------------------------

TEST(FullFrame, TheHelpLineIsTheLastRowAtEverySize) {
  Catalogue cat({{"LAB", ""}}, {ws(7, "ab", "p", "LAB"), ws(8, "cd", "q", "LAB")});
  TempHome home;
  auto many = testing::makeProject("/w/x", {});
  // Titles run from empty to 177 letters, and 60 sessions are more than the 45 cursor steps below,
  // so the cursor does not run out of list.
  for (int i = 0; i < 60; ++i) {
    // Titles of every length, so that blocks wrap to one, two and three rows.
    auto s = testing::makeSession(testing::SessionDraft(("s" + std::to_string(i)).c_str())
                                      .first(std::string(static_cast<std::size_t>(i * 3), 'w')));
    many->Sessions.push_back(s);
  }
  struct Case {
    const char* name;
    int width, height;
    bool history;
    bool sessions;
  } cases[] = {
      {"workspace 80x24", 80, 24, false, true},   {"workspace 120x40", 120, 40, false, true},
      {"history 80x24", 80, 24, true, true},      {"history 120x40", 120, 40, true, true},
      {"history 100x57", 100, 57, true, true},    {"no sessions 120x40", 120, 40, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    m.tab = c.history ? Tab::History : Tab::Workspace;
    m.wsFocus = WorkspaceFocus::Workspaces;
    m.width = c.width;
    m.height = c.height;
    m.history.Loaded = true;
    if (c.sessions) m.history.Projects = {many};
    sortRecent(m);
    for (int k = 0; k < 45; ++k) {
      // Every cursor position: the help line never moves.
      auto lines = plainLines(render(m));
      // Has to be an ASSERT: the next checks index from the bottom and rely on the exact number of
      // rows.
      ASSERT_EQ(static_cast<int>(lines.size()), c.height) << "cursor " << k;
      EXPECT_EQ(lines.back().find(c.history ? " ↑↓:sel" : " ←→:col"), 0u);
      if (c.sessions) {
        // The frame's bottom border sits three rows from the end, with the status row and the help
        // line under it: row 21 of 24. The corner character is three bytes in UTF-8, hence
        // substr(0, 3).
        EXPECT_EQ(lines[static_cast<std::size_t>(c.height - 3)].substr(0, 3), "╰");
      }
      if (c.history) {
        m.history.FocusPanel = HistoryFocus::Sessions;
        handleKey(m, "j");
      }
    }
  }
}

// ---- terminal conventions -------------------------------------------------

TEST(TerminalConventions, NoColorAndDumbTerminals) {
  // Unset and empty both keep the colours; a value that is not empty turns them off, whatever it
  // says.
  struct Case {
    std::optional<std::string> noColor;
    bool colours;
  } colourCases[] = {{std::nullopt, true}, {"", true}, {"1", false}, {"yes", false}};
  for (const auto& c : colourCases) EXPECT_EQ(coloursWanted(c.noColor), c.colours);

  struct TermCase {
    std::optional<std::string> term;
    bool refused;
  } termCases[] = {{std::nullopt, false}, {"xterm-256color", false}, {"tmux-256color", false},
                   {"dumb", true}};
  for (const auto& c : termCases) {
    // Returns the reason for refusing, or an empty string when the terminal will do. An unset TERM
    // is not refused.
    const std::string why = unusableTerminal(c.term);
    EXPECT_EQ(!why.empty(), c.refused) << c.term.value_or("(unset)");
    if (c.refused) {
      EXPECT_NE(why.find("a full-screen terminal is needed"), std::string::npos);
    }
  }
}

// Without colours no colour sequence is drawn, and what stands out by its
// background (the cursor's row, the query line's cursor) stands out in
// reverse video, bold kept.
TEST(TerminalConventions, WithoutColoursTheCursorIsReverseVideo) {
  // The colour setting is shared by the whole process, so the destructor turns it back on however
  // the test ends; otherwise later tests would render without colours.
  struct Restore {
    ~Restore() { tui::setColours(true); }
  } restore;
  struct Case {
    const char* name;
    tui::Style style;
    std::string coloured, plain;
  } cases[] = {
      {"selection", style::SelStyle, "\x1b[1;38;2;26;27;38;48;2;187;154;247mx\x1b[0m",
       "\x1b[1;7mx\x1b[0m"},
      {"bold colour", style::TitleStyle, "\x1b[1;38;2;122;162;247mx\x1b[0m", "\x1b[1mx\x1b[0m"},
      {"colour alone", style::NormStyle, "\x1b[38;2;169;177;214mx\x1b[0m", "x"},
      {"reverse", tui::Style().Reverse(), "\x1b[7mx\x1b[0m", "\x1b[7mx\x1b[0m"},
  };
  // Each style is drawn both ways. Without colours a background becomes reverse video (7) and bold
  // (1) stays, while a style with nothing but a foreground writes no escape at all. The last pass
  // leaves colours off, which the whole frame below relies on.
  for (const auto& c : cases) {
    tui::setColours(true);
    EXPECT_EQ(c.style.Render("x"), c.coloured) << c.name;
    tui::setColours(false);
    EXPECT_EQ(c.style.Render("x"), c.plain) << c.name;
  }

  // A whole frame: no colour anywhere, the cursor's row in reverse video.
  Catalogue cat({{"LAB", ""}}, {ws(7, "ab", "p", "LAB")});
  TempHome home;
  Model m;
  m.tab = Tab::History;
  m.width = 100;
  m.height = 30;
  m.history.Loaded = true;
  m.history.Projects = {testing::makeProject("/w/x", {"s1", "s2"})};
  m.history.FocusPanel = HistoryFocus::Sessions;
  const std::string frame = render(m);
  // 38;2 and 48;2 begin the true-colour foreground and background sequences, so neither may
  // appear.
  EXPECT_EQ(frame.find("38;2;"), std::string::npos);
  EXPECT_EQ(frame.find("48;2;"), std::string::npos);
  EXPECT_NE(frame.find("\x1b[1;7m"), std::string::npos);
}

// ---- the help and status lines --------------------------------------------

TEST(HelpLine, NamesReadingAndTheConversationSearch) {
  Catalogue cat({{"LAB", ""}}, {ws(7, "ab", "p", "LAB")});
  TempHome home;
  Model m;
  m.tab = Tab::History;
  m.width = 160;
  m.height = 30;
  // Rendered before any history is loaded: the help line does not wait for the scan.
  std::string help = plainLines(render(m)).back();
  EXPECT_NE(help.find("v:read"), std::string::npos) << help;
  EXPECT_NE(help.find("korvel v" KORVEL_VERSION), std::string::npos) << help;
  EXPECT_EQ(help.find("Qemra"), std::string::npos) << help;
  m.history.Loaded = true;
  m.history.Projects = {testing::makeProject("/w/x", {"s1"})};
  // Opening the query line swaps the help for the keys that work there, Enter and Esc.
  handleKey(m, "/");
  help = plainLines(render(m)).back();
  EXPECT_NE(help.find("Enter:search every conversation"), std::string::npos) << help;
  EXPECT_NE(help.find("Esc:clear"), std::string::npos) << help;
}

}  // namespace
}  // namespace korvel::app
