// Key handling: every row of the key tables as (starting state, key) ->
// (state, command), for both tabs and both focus states, plus the starring
// of sessions against a real favourites file.
#include "app/keys.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "app/commands.h"
#include "app/navigation.h"
#include "history/favorites.h"
#include "launch_fixture.h"
#include "model_fixture.h"
#include "platform/fs.h"

namespace korvel::app {
namespace {

using testing::CmdKind;
using testing::FakeServices;
using testing::kindName;
using testing::runKind;
using testing::TempHome;
using testing::TestCatalogue;

// Group count of the test catalogue, so `G - 1` is the index of its last group. The tables use it
// where the tabs column wraps around, and fixed indices 0 to 2 where a row needs a group of a
// known size.
constexpr std::int64_t G = TestCatalogue::G;

// What a launch key's command turns out to be. Outside tmux the terminal is
// handed over to bash (an exec); on Windows a workspace or a new session is
// started in Windows Terminal at once (no command) and a resume by its
// command (no message).
constexpr CmdKind kLaunched = workspace::isWindows ? CmdKind::None : CmdKind::Exec;
constexpr CmdKind kResumed = workspace::isWindows ? CmdKind::NoMessage : CmdKind::Exec;

// The fields the key handling owns or touches, compared as a whole so that a
// key that changes more than its row says is caught.
struct Snapshot {
  // The order of these fields matters: `of()` fills them by position. Several neighbours share a
  // type, so two swapped values would still compile and compare the wrong things.
  Tab tab;
  std::int64_t activeGroup, cursor;
  // Holds catalogue Index values, not list rows: the second row of group 1 is stored as 4.
  std::set<std::int64_t> selected;
  std::string inputBuf;
  StatusMessage launched;
  WorkspaceFocus wsFocus;
  // An empty value is a real position: the history entry at the end of the tabs column. It does
  // not mean that the cursor is unset.
  std::optional<std::int64_t> wsTabCur;
  std::int64_t dirCursor, sessCursor;
  HistoryFocus focusPanel;
  bool loaded, scanning, updating;
  // An empty optional means the favourites have not been read yet, which differs from a loaded set
  // with nothing in it. Pressing "f" before any scan turns the first into the second, and the
  // comparison has to see that.
  std::optional<std::set<std::string>> favorites;

  // Flattens the model into plain values through aggregate initialisation. A field added to the
  // struct needs its value here in the same position, otherwise it keeps a default on both sides
  // and the tables check nothing about it.
  static Snapshot of(const Model& m) {
    Snapshot s{m.tab,
               m.activeGroup,
               m.cursor,
               m.selected,
               m.inputBuf,
               m.launched,
               m.wsFocus,
               m.wsTabCur,
               m.history.DirCursor,
               m.history.SessCursor,
               m.history.FocusPanel,
               m.history.Loaded,
               m.history.Scanning,
               m.update.Updating,
               std::nullopt};
    // Copied only if loaded, so "not loaded" survives into the snapshot instead of turning into an
    // empty set.
    if (m.history.Favorites)
      s.favorites = std::set<std::string>(m.history.Favorites->begin(), m.history.Favorites->end());
    return s;
  }
  // The defaulted comparison covers each member, which is what lets a row list only its changes:
  // an unlisted field has to equal the start.
  bool operator==(const Snapshot&) const = default;
};

// GoogleTest finds this operator by argument lookup and prints both sides of a failed `EXPECT_EQ`
// with it. An empty `wsTabCur` is written as "history", and the focus enums appear as their
// integer values.
std::ostream& operator<<(std::ostream& os, const Snapshot& s) {
  os << "{tab=" << (s.tab == Tab::History ? "history" : "workspace") << " group=" << s.activeGroup << " cursor=" << s.cursor << " sel=[";
  for (auto i : s.selected) os << i << ",";
  os << "] buf='" << s.inputBuf << "' launched='" << s.launched.text << "' wsFocus=" << static_cast<int>(s.wsFocus)
     << " wsTabCur=" << (s.wsTabCur ? std::to_string(*s.wsTabCur) : "history") << " dir=" << s.dirCursor << " sess=" << s.sessCursor
     << " panel=" << static_cast<int>(s.focusPanel) << " loaded=" << s.loaded << " scanning=" << s.scanning
     << " updating=" << s.updating << " favs=" << (s.favorites ? s.favorites->size() : -1) << "}";
  return os;
}

using Mut = std::function<void(Model&)>;

// One table row. A null `start` leaves the base state as it is, a null `change` says the key must
// leave the state alone, and an omitted `cmd` expects no command. A key that only returns a
// command, such as "q", therefore has a null `change` and a `cmd`.
struct KeyCase {
  const char* name;
  Mut start;  // from the base state of the table
  const char* key;
  Mut change;  // what the key changes, applied to a copy of the start
  CmdKind cmd = CmdKind::None;
};

// GoogleTest builds a new fixture for each test, but the rows of one table share it. What a row
// leaves outside its model, such as a file in the temporary home, is still there for the next row.
class KeysTest : public ::testing::Test {
 protected:
  TestCatalogue catalogue;
  testing::NoTmux noTmux;
  testing::StartRecorder starts;  // nothing is started for real
  TempHome home;
  FakeServices fake;
  // Must be declared after `fake`, since it is initialised from it. Members are destroyed in
  // reverse order, so the seams also go away before the object that supplied them.
  ScopedCommandSeams seams{fake.seams()};

  // Workspace tab on group LAB, tabs column focused, nothing typed.
  static Model workspaceBase() {
    // Static, like `historyBase`, so that it can be passed to `runTable` as a plain function
    // pointer. The tab is set by hand because a new model opens on the history tab.
    Model m = NewModel();
    m.tab = Tab::Workspace;
    m.activeGroup = 0;
    m.wsFocus = WorkspaceFocus::Groups;
    m.wsTabCur = 0;
    return m;
  }
  // History tab, loaded, two projects, directory list focused on "全部".
  static Model historyBase() {
    // Sets neither tab nor focus, so it relies on a new model opening on the history tab with the
    // directory list focused and both cursors at 0.
    Model m = NewModel();
    m.history.Projects = testing::twoProjects();
    m.history.Loaded = true;
    // Makes the set present but empty. The tests of reading the favourites file reset it again,
    // since a set that is already there counts as loaded.
    m.history.Favorites.emplace();
    return m;
  }

  // Runs each row on two models built alike: `m` receives the key, `want` receives the row's
  // `change`. Comparing whole snapshots then shows a missing change as well as an unexpected one.
  // The base is a function, not a model, so that no row sees what an earlier one did to its model.
  void runTable(const std::vector<KeyCase>& cases, Model (*base)()) {
    for (const auto& c : cases) {
      // Adds the row's name and key to a failure message, which otherwise would point only at the
      // shared assertion below.
      SCOPED_TRACE(std::string(c.name) + " [key " + c.key + "]");
      Model m = base();
      if (c.start) c.start(m);
      // Built anew instead of copied from `m`, and `start` runs a second time, so a `start` must
      // give the same result on each call.
      Model want = base();
      if (c.start) c.start(want);
      if (c.change) c.change(want);
      tui::Cmd cmd = handleKey(m, c.key);
      EXPECT_EQ(Snapshot::of(m), Snapshot::of(want));
      // Compared by name so that a failure prints readable words instead of enum numbers.
      EXPECT_STREQ(kindName(runKind(cmd)), kindName(c.cmd));
    }
  }
};

// ---- global keys ----------------------------------------------------------

TEST_F(KeysTest, GlobalKeys) {
  // "1" and "2" have two meanings on this tab. With an empty buffer they are tab keys; once a
  // digit is typed they extend the number, so "3" then "1" gives "31". "q" and "ctrl+c" quit in
  // either case.
  const std::vector<KeyCase> onWorkspaceTab = {
      {"q quits", nullptr, "q", nullptr, CmdKind::Quit},
      {"q quits while digits are typed", [](Model& m) { m.inputBuf = "35"; }, "q", nullptr,
       CmdKind::Quit},
      {"ctrl+c quits", nullptr, "ctrl+c", nullptr, CmdKind::Quit},
      {"1 on the workspace tab does nothing",
       [](Model& m) { m.wsFocus = WorkspaceFocus::Workspaces; }, "1", nullptr},
      {"1 while a number is typed is its digit",
       [](Model& m) {
         m.wsFocus = WorkspaceFocus::Workspaces;
         m.inputBuf = "3";
       },
       "1", [](Model& m) { m.inputBuf = "31"; }},
      {"2 while a number is typed is its digit",
       [](Model& m) { m.inputBuf = "0"; }, "2", [](Model& m) { m.inputBuf = "02"; }},
      {"2 goes to the history tab and loads it",
       [](Model& m) {
         // Nonzero values, so the row can tell what is reset from what is kept. `activeGroup` and
         // `wsTabCur` are missing from the change below and must stay 1, while `cursor` drops to
         // 0.
         m.activeGroup = 1;
         m.cursor = 1;
         m.wsTabCur = 1;
       },
       "2",
       [](Model& m) {
         m.tab = Tab::History;
         m.cursor = 0;
         m.inputBuf = "";
         m.wsFocus = WorkspaceFocus::Workspaces;
         // The key handler sets this flag itself, together with returning the scan command. The
         // row further down with `Scanning` already true shows the use of it: "2" then switches
         // tabs without starting another scan.
         m.history.Scanning = true;
       },
       CmdKind::Scan},
      {"2 after the first load scans no more", [](Model& m) { m.history.Loaded = true; }, "2",
       [](Model& m) {
         m.tab = Tab::History;
         m.wsFocus = WorkspaceFocus::Workspaces;
       }},
      {"2 while a scan runs starts none", [](Model& m) { m.history.Scanning = true; }, "2",
       [](Model& m) {
         m.tab = Tab::History;
         m.wsFocus = WorkspaceFocus::Workspaces;
       }},
  };
  runTable(onWorkspaceTab, workspaceBase);

  // Here "1" is free to be a tab key, and "2" does nothing even if no scan has finished: the first
  // load belongs to entering the tab, not to pressing its key again.
  const std::vector<KeyCase> onHistoryTab = {
      {"q quits", nullptr, "q", nullptr, CmdKind::Quit},
      {"ctrl+c quits", nullptr, "ctrl+c", nullptr, CmdKind::Quit},
      {"1 goes to the first group with the list focused, tabs cursor kept",
       [](Model& m) {
         // `wsTabCur` starts at 2 and is not in the change, so after "1" the tabs column still
         // points at group 2 while the list shows group 0. The two may differ; "enter" in the tabs
         // column brings them together.
         m.cursor = 2;
         m.wsTabCur = 2;
         m.wsFocus = WorkspaceFocus::Groups;
       },
       "1",
       [](Model& m) {
         m.tab = Tab::Workspace;
         m.activeGroup = 0;
         m.cursor = 0;
         m.wsFocus = WorkspaceFocus::Workspaces;
       }},
      {"2 on the history tab does nothing", [](Model& m) { m.history.Loaded = false; }, "2",
       nullptr},
  };
  runTable(onHistoryTab, historyBase);
}

// "u" in every update state, on both tabs: it acts only while an offer is
// open and no update runs; otherwise it is an unbound tab key.
TEST_F(KeysTest, UInEveryUpdateState) {
  // `starts` decides both halves of the expectation: when true, `Updating` becomes set and a
  // self-update command is returned; when false, neither happens.
  struct UCase {
    const char* name;
    Mut state;
    bool starts;
  };
  const std::vector<UCase> states = {
      {"checking", [](Model& m) { m.update.Checking = true; }, false},
      {"available", [](Model& m) { m.update.Available = true; }, true},
      {"updating",
       [](Model& m) {
         m.update.Available = true;
         m.update.Updating = true;
       },
       false},
      {"done", [](Model& m) { m.update.Done = true; }, false},
      {"failed",
       [](Model& m) {
         // A failed update leaves the offer open: `Available` is still true next to the error, so
         // "u" tries again. In the row before, the same offer is blocked because `Updating` is
         // set.
         m.update.Available = true;
         m.update.Error = Error("x");
       },
       true},
  };
  // Five states on two tabs make ten runs. Each one builds a table of a single row, so the full
  // snapshot comparison of `runTable` applies here too.
  for (auto base : {workspaceBase, historyBase}) {
    for (const auto& s : states) {
      std::vector<KeyCase> one = {
          {s.name, s.state, "u",
           s.starts ? Mut([](Model& m) { m.update.Updating = true; }) : nullptr,
           s.starts ? CmdKind::SelfUpdate : CmdKind::None}};
      runTable(one, base);
    }
  }
}

// ---- workspace tab ------------------------------------------------------------

TEST_F(KeysTest, WorkspaceTabsColumnFocused) {
  // Up and down walk a ring made of the groups followed by the history entry, `G + 1` stops in
  // all. Landing on a group shows it at once. Landing on the history entry leaves the shown group
  // alone and does not open the history; only "enter" does that.
  const std::vector<KeyCase> cases = {
      {"h does nothing", nullptr, "h", nullptr},
      {"left does nothing", nullptr, "left", nullptr},
      {"l focuses the list", nullptr, "l", [](Model& m) { m.wsFocus = WorkspaceFocus::Workspaces; }},
      {"right focuses the list", nullptr, "right", [](Model& m) { m.wsFocus = WorkspaceFocus::Workspaces; }},
      {"tab focuses the list", nullptr, "tab", [](Model& m) { m.wsFocus = WorkspaceFocus::Workspaces; }},
      {"shift+tab focuses the list", nullptr, "shift+tab", [](Model& m) { m.wsFocus = WorkspaceFocus::Workspaces; }},
      {"down to the next group, list follows, cursor and buffer reset",
       [](Model& m) {
         // Moving in this column drops both the list cursor and a half-typed number. In the list
         // column the same key keeps the number.
         m.cursor = 2;
         m.inputBuf = "4";
       },
       "j",
       [](Model& m) {
         m.wsTabCur = 1;
         m.activeGroup = 1;
         m.cursor = 0;
         m.inputBuf = "";
       }},
      {"down arrow", nullptr, "down",
       [](Model& m) {
         m.wsTabCur = 1;
         m.activeGroup = 1;
       }},
      {"up from the first group wraps to the history entry, list keeps the group",
       [](Model& m) { m.cursor = 1; }, "k",
       [](Model& m) {
         m.wsTabCur = std::nullopt;
         m.cursor = 0;
       }},
      {"up arrow from the first group", nullptr, "up", [](Model& m) { m.wsTabCur = std::nullopt; }},
      {"down from the history entry wraps to the first group",
       [](Model& m) {
         // `activeGroup` 2 stands for the group still shown while the cursor is on the history
         // entry. Moving down wraps to group 0, and the list has to follow from 2 to 0.
         m.wsTabCur = std::nullopt;
         m.activeGroup = 2;
       },
       "j",
       [](Model& m) {
         m.wsTabCur = 0;
         m.activeGroup = 0;
       }},
      {"up from the history entry to the last group", [](Model& m) { m.wsTabCur = std::nullopt; }, "k",
       [](Model& m) {
         m.wsTabCur = G - 1;
         m.activeGroup = G - 1;
       }},
      {"down onto the history entry shows the last group still",
       [](Model& m) {
         // `activeGroup` is not in the change, so the list goes on showing group `G - 1` after the
         // cursor has left it.
         m.wsTabCur = G - 1;
         m.activeGroup = G - 1;
       },
       "j", [](Model& m) { m.wsTabCur = std::nullopt; }},
      {"enter on a group shows it with the list focused", [](Model& m) { m.wsTabCur = 1; }, "enter",
       [](Model& m) {
         m.activeGroup = 1;
         m.wsFocus = WorkspaceFocus::Workspaces;
       }},
      {"enter on the shown group keeps its list cursor", [](Model& m) { m.cursor = 2; }, "enter",
       [](Model& m) { m.wsFocus = WorkspaceFocus::Workspaces; }},
      {"enter on another group starts its list at the top",
       [](Model& m) {
         // Compare with the row before: "enter" keeps list cursor 2 when the highlighted group is
         // already shown, but resets it to 0 here, where group 1 replaces group 0 and row 2 would
         // belong to another list.
         m.cursor = 2;
         m.wsTabCur = 1;
       },
       "enter",
       [](Model& m) {
         m.activeGroup = 1;
         m.cursor = 0;
         m.wsFocus = WorkspaceFocus::Workspaces;
       }},
      {"enter on the history entry loads the history, focus stays",
       [](Model& m) {
         // `wsFocus` stays on the tabs column here, whereas the "2" key moves it to the list. The
         // two ways into the history tab therefore leave a different focus for the way back.
         m.wsTabCur = std::nullopt;
         m.cursor = 1;
       },
       "enter",
       [](Model& m) {
         m.tab = Tab::History;
         m.cursor = 0;
         m.history.Scanning = true;
       },
       CmdKind::Scan},
      {"enter on the history entry after the load scans no more",
       [](Model& m) {
         m.wsTabCur = std::nullopt;
         m.history.Loaded = true;
       },
       "enter", [](Model& m) { m.tab = Tab::History; }},
      {"a digit is appended", nullptr, "3", [](Model& m) { m.inputBuf = "3"; }},
      {"digits accumulate", [](Model& m) { m.inputBuf = "3"; }, "0",
       [](Model& m) { m.inputBuf = "30"; }},
      {"space does nothing here", nullptr, "space", nullptr},
      {"an unbound key does nothing", [](Model& m) { m.inputBuf = "3"; }, "x", nullptr},
      {"f has no binding on this tab", nullptr, "f", nullptr},
  };
  runTable(cases, workspaceBase);
}

TEST_F(KeysTest, WorkspaceListFocused) {
  auto listFocused = [] {
    Model m = workspaceBase();
    m.wsFocus = WorkspaceFocus::Workspaces;
    return m;
  };
  // The rows rely on the catalogue's shape: group 0 has three workspaces, group 1 has two and
  // group 2 has none. Up from row 0 of group 0 thus lands on 2, and in the empty group moving,
  // selecting and launching must leave the state alone. The last row types 24 digits, more than a
  // 64-bit integer can hold, and expects the same result as for an unknown number.
  const std::vector<KeyCase> cases = {
      {"h focuses the tabs column", nullptr, "h", [](Model& m) { m.wsFocus = WorkspaceFocus::Groups; }},
      {"left focuses the tabs column", nullptr, "left", [](Model& m) { m.wsFocus = WorkspaceFocus::Groups; }},
      {"l does nothing", nullptr, "l", nullptr},
      {"right does nothing", nullptr, "right", nullptr},
      {"tab toggles back", nullptr, "tab", [](Model& m) { m.wsFocus = WorkspaceFocus::Groups; }},
      {"shift+tab toggles back", nullptr, "shift+tab", [](Model& m) { m.wsFocus = WorkspaceFocus::Groups; }},
      {"down moves, buffer kept", [](Model& m) { m.inputBuf = "3"; }, "j",
       [](Model& m) { m.cursor = 1; }},
      {"up from the first wraps to the last", nullptr, "k", [](Model& m) { m.cursor = 2; }},
      {"down from the last wraps to the first", [](Model& m) { m.cursor = 2; }, "down",
       [](Model& m) { m.cursor = 0; }},
      {"up arrow", [](Model& m) { m.cursor = 2; }, "up", [](Model& m) { m.cursor = 1; }},
      {"two-workspace group wraps",
       [](Model& m) {
         // Row 1 is the last one in this group, so down returns to 0. In the three-row group it
         // would go on to 2.
         m.activeGroup = 1;
         m.cursor = 1;
       },
       "j", [](Model& m) { m.cursor = 0; }},
      {"empty group: down does nothing", [](Model& m) { m.activeGroup = 2; }, "j", nullptr},
      {"empty group: up does nothing", [](Model& m) { m.activeGroup = 2; }, "k", nullptr},
      {"empty group: enter launches nothing", [](Model& m) { m.activeGroup = 2; }, "enter",
       nullptr},
      {"a digit is appended here too", [](Model& m) { m.inputBuf = "0"; }, "9",
       [](Model& m) { m.inputBuf = "09"; }},
      {"esc empties the buffer", [](Model& m) { m.inputBuf = "357"; }, "esc",
       [](Model& m) { m.inputBuf = ""; }},
      {"backspace removes the last digit", [](Model& m) { m.inputBuf = "357"; }, "backspace",
       [](Model& m) { m.inputBuf = "35"; }},
      {"backspace on an empty buffer does nothing", nullptr, "backspace", nullptr},
      {"esc with nothing typed does nothing", nullptr, "esc", nullptr},
      {"space selects the cursor's workspace", [](Model& m) { m.cursor = 1; }, "space",
       [](Model& m) { m.selected.insert(1); }},
      {"space again deselects it",
       [](Model& m) {
         m.cursor = 1;
         m.selected.insert(1);
       },
       "space", [](Model& m) { m.selected.clear(); }},
      {"space keys by catalogue Index",
       [](Model& m) {
         // With 0 already selected, row 1 of group 1 must add 4 and give {0, 4}. Keying by row
         // would add 1, which is a workspace of group 0, and the selection could not span groups.
         m.activeGroup = 1;
         m.cursor = 1;
         m.selected.insert(0);
       },
       "space", [](Model& m) { m.selected.insert(4); }},
      {"space in an empty group does nothing", [](Model& m) { m.activeGroup = 2; }, "space",
       nullptr},
      {"enter launches the cursor's workspace", [](Model& m) { m.cursor = 1; }, "enter",
       [](Model& m) { m.launched = StatusMessage::done("beta"); }, kLaunched},
      {"enter with a number typed launches by number", [](Model& m) { m.inputBuf = "35"; }, "enter",
       [](Model& m) {
         // The typed number wins over the cursor, which is still on the first row here. The buffer
         // is emptied on "enter" whether or not the number is known; otherwise the next digit
         // would extend an old number.
         m.inputBuf = "";
         m.launched = StatusMessage::done("gamma");
       },
       kLaunched},
      {"a leading zero is still the number", [](Model& m) { m.inputBuf = "07"; }, "enter",
       [](Model& m) {
         // "07" is read as the number 7. The shown group and the cursor are not in the change, so
         // launching by number does not move the list.
         m.inputBuf = "";
         m.launched = StatusMessage::done("delta");
       },
       kLaunched},
      {"an unknown number launches nothing, buffer emptied", [](Model& m) { m.inputBuf = "99"; },
       "enter", [](Model& m) { m.inputBuf = ""; }},
      {"a number too long for an integer launches nothing",
       [](Model& m) { m.inputBuf = "999999999999999999999999"; }, "enter",
       [](Model& m) { m.inputBuf = ""; }},
  };
  // Follows the steps of `runTable`, with the list focused before the row's own `start` is
  // applied.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " [key " + c.key + "]");
    Model m = listFocused();
    if (c.start) c.start(m);
    Model want = listFocused();
    if (c.start) c.start(want);
    if (c.change) c.change(want);
    tui::Cmd cmd = handleKey(m, c.key);
    EXPECT_EQ(Snapshot::of(m), Snapshot::of(want));
    EXPECT_STREQ(kindName(runKind(cmd)), kindName(c.cmd));
  }
}

TEST_F(KeysTest, EnterOnANumberWorksFromTheTabsColumnWithoutMovingFocus) {
  Model m = workspaceBase();
  handleKey(m, "3");
  handleKey(m, "5");
  EXPECT_EQ(m.inputBuf, "35");
  // With digits in the buffer, "enter" launches the number instead of acting on the highlighted
  // tab, which would have moved the focus to the list.
  tui::Cmd cmd = handleKey(m, "enter");
  EXPECT_EQ(m.launched, StatusMessage::done("gamma"));
  EXPECT_EQ(m.inputBuf, "");
  EXPECT_EQ(m.wsFocus, WorkspaceFocus::Groups);
  EXPECT_EQ(m.activeGroup, 0);
  EXPECT_EQ(runKind(cmd), kLaunched);
}

TEST_F(KeysTest, EnterLaunchesTheSelectionJointlyAndEmptiesIt) {
  Model m = workspaceBase();
  m.wsFocus = WorkspaceFocus::Workspaces;
  // Two steps down reach row 2, and two steps up return to row 0. Picking the later workspace
  // first makes the order of picking differ from the catalogue order checked below.
  handleKey(m, "j");
  handleKey(m, "j");
  handleKey(m, "space");  // gamma
  handleKey(m, "k");
  handleKey(m, "k");
  handleKey(m, "space");  // alpha
  ASSERT_EQ(m.selected.size(), 2u);
  handleKey(m, "enter");
  EXPECT_TRUE(m.selected.empty());
  // In catalogue order, whatever order they were picked in.
  EXPECT_EQ(m.launched, StatusMessage::done("alpha, gamma"));
}

// With no configuration file the catalogue's only workspace is number 0.
TEST_F(KeysTest, ZeroEnterLaunchesTheDefaultWorkspace) {
  // Replaces the global catalogue set up by the fixture. The list and the number lookup have to
  // agree, because "enter" on a typed number goes through `wsByNum`; the new model is made only
  // after both are in place.
  workspace::Groups = {{"HOME", "默认"}};
  workspace::AllWorkspaces = {{0, 0, "home", "用户主目录", "-", "本地", home.path(), "HOME"}};
  workspace::wsByNum = {{0, 0}};
  workspace::NoConfig = true;
  Model m = NewModel();
  // Needed first, as digits do nothing on the history tab. The buffer is empty, so this "1"
  // switches tabs and is not typed; the "0" after it is the first digit.
  handleKey(m, "1");
  handleKey(m, "0");
  handleKey(m, "enter");
  EXPECT_EQ(m.launched, StatusMessage::done("home"));
  EXPECT_EQ(m.inputBuf, "");
}

// Only digits enter the buffer; once it holds one, "1" and "2" are digits
// too (without one they switch tabs: left to the table).
TEST_F(KeysTest, BufferHoldsOnlyDigits) {
  // The keys below begin with "0" on purpose: if "2" came first, the buffer would be empty and the
  // key would leave the tab. "33" starts with a digit but is not a single digit key, so it must
  // not be appended.
  Model m = workspaceBase();
  for (const char* k :
       {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "工", "f5", "space", "33"})
    handleKey(m, k);
  EXPECT_EQ(m.inputBuf, "0123456789");
  EXPECT_FALSE(m.IsHistoryTab());
}

// ---- history tab ------------------------------------------------------------

TEST_F(KeysTest, HistoryDirectoryListFocused) {
  // Directory rows are 0 全部, 1 最近, 2 收藏, then the two projects at 3 and 4, and 5 工作空间. That is why
  // up from 0 gives 5. "r" and "f5" always return a scan, even while one is running, unlike "2"
  // and "tab", which hold back in that case.
  const std::vector<KeyCase> cases = {
      {"h does nothing", nullptr, "h", nullptr},
      {"left does nothing", nullptr, "left", nullptr},
      {"shift+tab does nothing", nullptr, "shift+tab", nullptr},
      {"l focuses the sessions", nullptr, "l", [](Model& m) { m.history.FocusPanel = HistoryFocus::Sessions; }},
      {"right focuses the sessions", nullptr, "right", [](Model& m) { m.history.FocusPanel = HistoryFocus::Sessions; }},
      {"tab focuses the sessions", nullptr, "tab", [](Model& m) { m.history.FocusPanel = HistoryFocus::Sessions; }},
      {"down moves and puts the session cursor on top", [](Model& m) { m.history.SessCursor = 3; },
       "j",
       [](Model& m) {
         // The session cursor belongs to the list of the old row, so moving to another directory
         // puts it back from 3 to 0.
         m.history.DirCursor = 1;
         m.history.SessCursor = 0;
       }},
      {"up from 全部 wraps to 工作空间", nullptr, "k", [](Model& m) { m.history.DirCursor = 5; }},
      {"down from 工作空间 wraps to 全部", [](Model& m) { m.history.DirCursor = 5; }, "down",
       [](Model& m) { m.history.DirCursor = 0; }},
      {"up arrow",
       [](Model& m) {
         m.history.DirCursor = 4;
         m.history.SessCursor = 1;
       },
       "up",
       [](Model& m) {
         m.history.DirCursor = 3;
         m.history.SessCursor = 0;
       }},
      {"enter on 全部 focuses the sessions", nullptr, "enter",
       [](Model& m) { m.history.FocusPanel = HistoryFocus::Sessions; }},
      {"enter on a project focuses the sessions", [](Model& m) { m.history.DirCursor = 3; },
       "enter", [](Model& m) { m.history.FocusPanel = HistoryFocus::Sessions; }},
      {"enter on 工作空间 opens the workspace tab with its list focused",
       [](Model& m) {
         // Each field starts at a value the key has to overwrite. Unlike the "1" key, this way
         // into the workspace tab also moves `wsTabCur`, from 2 to 0, and it sets the history
         // focus to the sessions for the way back.
         m.history.DirCursor = 5;
         m.cursor = 2;
         m.inputBuf = "5";
         m.wsTabCur = 2;
         m.wsFocus = WorkspaceFocus::Groups;
       },
       "enter",
       [](Model& m) {
         m.tab = Tab::Workspace;
         m.activeGroup = 0;
         m.cursor = 0;
         m.inputBuf = "";
         m.wsTabCur = 0;
         m.wsFocus = WorkspaceFocus::Workspaces;
         m.history.FocusPanel = HistoryFocus::Sessions;
       }},
      {"r rescans after the load", nullptr, "r", [](Model& m) { m.history.Scanning = true; },
       CmdKind::Scan},
      {"f5 rescans", nullptr, "f5", [](Model& m) { m.history.Scanning = true; }, CmdKind::Scan},
      {"r while a scan runs starts another", [](Model& m) { m.history.Scanning = true; }, "r",
       nullptr, CmdKind::Scan},
      {"n on 全部 opens a session in the current session's directory", nullptr, "n",
       [](Model& m) { m.launched = StatusMessage::done("new: a"); }, kLaunched},
      {"n on a project row",
       [](Model& m) {
         // Row 4 is the second project and session 1 is its last one. "n" takes the directory from
         // the current session even though the directory list has the focus, hence "new: b".
         m.history.DirCursor = 4;
         m.history.SessCursor = 1;
       },
       "n", [](Model& m) { m.launched = StatusMessage::done("new: b"); }, kLaunched},
      {"n on 工作空间 finds no directory", [](Model& m) { m.history.DirCursor = 5; }, "n", nullptr},
      {"digits do nothing here", nullptr, "3", nullptr},
      {"space does nothing here", nullptr, "space", nullptr},
  };
  runTable(cases, historyBase);
}

TEST_F(KeysTest, HistorySessionListFocused) {
  auto sessFocused = [] {
    Model m = historyBase();
    m.history.FocusPanel = HistoryFocus::Sessions;
    return m;
  };
  // The length of the list depends on the directory row: five sessions under 全部, three for the
  // project in row 3, two for the one in row 4. Wrapping and clamping use the length of the
  // current row's list.
  const std::vector<KeyCase> cases = {
      {"h focuses the directories", nullptr, "h", [](Model& m) { m.history.FocusPanel = HistoryFocus::Dirs; }},
      {"left focuses the directories", nullptr, "left", [](Model& m) { m.history.FocusPanel = HistoryFocus::Dirs; }},
      {"shift+tab focuses the directories", nullptr, "shift+tab",
       [](Model& m) { m.history.FocusPanel = HistoryFocus::Dirs; }},
      {"l does nothing", nullptr, "l", nullptr},
      {"right does nothing", nullptr, "right", nullptr},
      {"tab does nothing after the load", nullptr, "tab", nullptr},
      {"down moves", nullptr, "j", [](Model& m) { m.history.SessCursor = 1; }},
      {"up from the first wraps to the last of 全部", nullptr, "k",
       [](Model& m) { m.history.SessCursor = 4; }},
      {"down from the last wraps to the first", [](Model& m) { m.history.SessCursor = 4; }, "down",
       [](Model& m) { m.history.SessCursor = 0; }},
      {"a project's list wraps at its own length",
       [](Model& m) {
         // Session 1 is the last of two, so down wraps to 0. Measured against the five sessions of
         // 全部 it would move to 2.
         m.history.DirCursor = 4;
         m.history.SessCursor = 1;
       },
       "j", [](Model& m) { m.history.SessCursor = 0; }},
      {"up arrow in a project", [](Model& m) { m.history.DirCursor = 3; }, "up",
       [](Model& m) { m.history.SessCursor = 2; }},
      {"empty favourites: down does nothing", [](Model& m) { m.history.DirCursor = 2; }, "j",
       nullptr},
      {"empty favourites: enter does nothing", [](Model& m) { m.history.DirCursor = 2; }, "enter",
       nullptr},
      {"工作空间 row: the list is empty, enter does nothing",
       [](Model& m) { m.history.DirCursor = 5; }, "enter", nullptr},
      {"favourites list moves among the starred",
       [](Model& m) {
         m.history.DirCursor = 2;
         m.history.Favorites = std::unordered_set<std::string>{"a2", "b1", "gone"};
       },
       "j", [](Model& m) { m.history.SessCursor = 1; }},
      {"enter resumes the current session", [](Model& m) { m.history.SessCursor = 3; }, "enter",
       [](Model& m) { m.launched = StatusMessage::done("resume: "); }, kResumed},
      {"enter clamps a cursor left beyond a shorter list",
       [](Model& m) {
         // Index 9 lies beyond a list of two. "enter" brings it to 1, resumes that session and
         // also stores the 1, so the cursor in the model is corrected and not just the value used
         // for the lookup.
         m.history.DirCursor = 4;
         m.history.SessCursor = 9;
       },
       "enter",
       [](Model& m) {
         m.history.SessCursor = 1;
         m.launched = StatusMessage::done("resume: ");
       },
       kResumed},
      {"r rescans", nullptr, "r", [](Model& m) { m.history.Scanning = true; }, CmdKind::Scan},
      {"f5 rescans", nullptr, "f5", [](Model& m) { m.history.Scanning = true; }, CmdKind::Scan},
      {"n opens a session in the current session's directory",
       [](Model& m) { m.history.SessCursor = 4; }, "n", [](Model& m) { m.launched = StatusMessage::done("new: b"); },
       kLaunched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " [key " + c.key + "]");
    Model m = sessFocused();
    if (c.start) c.start(m);
    Model want = sessFocused();
    if (c.start) c.start(want);
    if (c.change) c.change(want);
    tui::Cmd cmd = handleKey(m, c.key);
    EXPECT_EQ(Snapshot::of(m), Snapshot::of(want));
    EXPECT_STREQ(kindName(runKind(cmd)), kindName(c.cmd));
  }
}

// Before the first load only the global keys, the panel keys, "r" and "f5"
// change anything; "tab" also starts the first scan (the view asks for it).
TEST_F(KeysTest, HistoryBeforeAnyScan) {
  // Built directly from `NewModel`, since `historyBase` would mark the history as loaded and hide
  // the behaviour under test.
  auto empty = [] {
    Model m = NewModel();  // nothing loaded, no projects, favourites absent
    return m;
  };
  // Moving the directory cursor needs loaded projects, so "j" and "k" must do nothing. "f" has no
  // session to star, but still loads the favourites; no file exists in the temporary home, so the
  // result is a present, empty set.
  const std::vector<KeyCase> cases = {
      {"down cannot move the directory cursor", nullptr, "j", nullptr},
      {"up cannot move it either", nullptr, "k", nullptr},
      {"enter on 全部 only moves the focus", nullptr, "enter",
       [](Model& m) { m.history.FocusPanel = HistoryFocus::Sessions; }},
      {"n finds no directory", nullptr, "n", nullptr},
      {"f only loads the favourites", nullptr, "f",
       [](Model& m) { m.history.Favorites.emplace(); }},
      {"r starts the first scan", nullptr, "r", [](Model& m) { m.history.Scanning = true; },
       CmdKind::Scan},
      {"tab moves the focus and starts the first scan", nullptr, "tab",
       [](Model& m) {
         // Two effects of one key: the focus moves as it does after the load, and the missing
         // first scan is started. The rows below take them apart: with the sessions already
         // focused only the scan remains, and with a scan running only the focus moves.
         m.history.FocusPanel = HistoryFocus::Sessions;
         m.history.Scanning = true;
       },
       CmdKind::Scan},
      {"tab in the session list only starts the scan", [](Model& m) { m.history.FocusPanel = HistoryFocus::Sessions; },
       "tab", [](Model& m) { m.history.Scanning = true; }, CmdKind::Scan},
      {"tab while the first scan runs only moves the focus",
       [](Model& m) { m.history.Scanning = true; }, "tab",
       [](Model& m) { m.history.FocusPanel = HistoryFocus::Sessions; }},
      {"enter in the empty session list does nothing", [](Model& m) { m.history.FocusPanel = HistoryFocus::Sessions; },
       "enter", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " [key " + c.key + "]");
    Model m = empty();
    if (c.start) c.start(m);
    Model want = empty();
    if (c.start) c.start(want);
    if (c.change) c.change(want);
    tui::Cmd cmd = handleKey(m, c.key);
    EXPECT_EQ(Snapshot::of(m), Snapshot::of(want));
    EXPECT_STREQ(kindName(runKind(cmd)), kindName(c.cmd));
  }
}

// The "1" leaves the history tab without being typed, so the buffer is still empty and "2" counts
// as a tab key on the way back.
TEST_F(KeysTest, FocusPanelSurvivesTabSwitches) {
  Model m = historyBase();
  handleKey(m, "l");
  handleKey(m, "1");
  handleKey(m, "2");
  EXPECT_TRUE(m.IsHistoryTab());
  EXPECT_EQ(m.history.FocusPanel, HistoryFocus::Sessions);
}

// A round trip through the 工作空间 row comes back to the session list with
// that row still highlighted.
TEST_F(KeysTest, WorkspaceRowRoundTrip) {
  // Up from row 0 wraps to 工作空间, so one key press reaches it. Stopping the test if that fails
  // keeps "enter" from acting on another row.
  Model m = historyBase();
  handleKey(m, "k");
  ASSERT_EQ(m.history.DirCursor, 5);
  handleKey(m, "enter");
  EXPECT_FALSE(m.IsHistoryTab());
  handleKey(m, "2");
  EXPECT_TRUE(m.IsHistoryTab());
  EXPECT_EQ(m.history.DirCursor, 5);
  EXPECT_EQ(m.history.FocusPanel, HistoryFocus::Sessions);
  EXPECT_TRUE(currentSessions(m).empty());
}

// ---- favourites ---------------------------------------------------------------

class FavoriteKeysTest : public KeysTest {
 protected:
  // Lies inside the temporary home, so the tests read and write a real file without touching the
  // user's own.
  std::string favFile() const { return history::favoritesPath(home.path()); }
  // Returns the IDs as a set because the tests that use it do not depend on their order in the
  // file. The file is read again on each call, so the result shows what was written and not what
  // the model holds.
  std::set<std::string> fileSet() const {
    auto doc = testing::readFile(favFile());
    std::set<std::string> out;
    // The file is a compact JSON array of strings; a tiny reader suffices.
    for (std::size_t i = 0; (i = doc.find('"', i)) != std::string::npos;) {
      // Takes the text between two quotes and goes on after the second. For ["b1","b2"] the first
      // pair is at 1 and 4, giving b1, and the search resumes at 5. This needs paired quotes and
      // IDs without escaped quotes.
      auto j = doc.find('"', i + 1);
      out.insert(doc.substr(i + 1, j - i - 1));
      i = j + 1;
    }
    return out;
  }
  // Drops the empty set that `historyBase` puts in, so the first "f" has to read the file before
  // it changes anything.
  static Model loadedWithoutFavorites() {
    Model m = historyBase();
    m.history.Favorites.reset();
    return m;
  }
};

TEST_F(FavoriteKeysTest, FirstStarCreatesTheFileAndLoadsTheSet) {
  Model m = loadedWithoutFavorites();
  m.history.DirCursor = 4;   // /w/b
  m.history.SessCursor = 1;  // b2
  ASSERT_FALSE(platform::fileExists(favFile()));
  handleKey(m, "f");
  ASSERT_TRUE(m.history.Favorites.has_value());
  EXPECT_EQ(std::set<std::string>(m.history.Favorites->begin(), m.history.Favorites->end()),
            std::set<std::string>{"b2"});
  // Compares the exact text, which fixes the compact form: no spaces and no line end.
  EXPECT_EQ(testing::readFile(favFile()), "[\"b2\"]");
}

TEST_F(FavoriteKeysTest, StarTwiceWritesBothTimesAndRestoresTheSet) {
  // "old" belongs to no session in the projects. It must survive each rewrite, or starring one
  // session would lose favourites whose sessions are not in the current list.
  testing::writeFile(favFile(), "[\"old\",\"a1\"]");
  Model m = loadedWithoutFavorites();
  m.history.FocusPanel = HistoryFocus::Sessions;
  m.history.SessCursor = 1;  // a2 under 全部
  handleKey(m, "f");
  EXPECT_EQ(fileSet(), (std::set<std::string>{"old", "a1", "a2"}));
  handleKey(m, "f");
  EXPECT_EQ(fileSet(), (std::set<std::string>{"old", "a1"}));
  // The file was checked through `fileSet`; this checks that the set in memory also went back to
  // the two entries, "old" and "a1".
  EXPECT_EQ(m.history.Favorites->size(), 2u);
}

TEST_F(FavoriteKeysTest, UnstarringTheLastWritesAnEmptyArray) {
  testing::writeFile(favFile(), "[\"a1\"]");
  Model m = loadedWithoutFavorites();
  // The file already holds a1, so the press loads the set first and then removes a1. Had it not
  // loaded first, a1 would have been added instead. The emptied set is written as an array, not by
  // deleting the file.
  handleKey(m, "f");  // a1 is the current session of 全部
  EXPECT_EQ(testing::readFile(favFile()), "[]");
  EXPECT_TRUE(m.history.Favorites->empty());
}

TEST_F(FavoriteKeysTest, ADamagedFileIsSetAsideAndWhatCouldBeReadIsKept) {
  // In each case "f" acts on a1, the current session. The first text contains a1 only as an object
  // key; if that counted as read, the press would remove it, so {a1} afterwards shows it was
  // ignored. In the third, the complete strings b1 and b2 are kept, the cut-off "b is dropped, and
  // a1 is added.
  struct Case {
    const char* content;
    std::set<std::string> after;
  } cases[] = {
      {"{\"a1\":true}", {"a1"}},
      {"not json at all", {"a1"}},
      {"[\"b1\",\"b2\",\"b", {"a1", "b1", "b2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Clears the folder between cases, so the search below can find only the copy set aside by
    // this one.
    std::filesystem::remove_all(home.at(".korvel"));
    testing::writeFile(favFile(), c.content);
    Model m = loadedWithoutFavorites();
    handleKey(m, "f");
    EXPECT_EQ(fileSet(), c.after);
    EXPECT_NE(m.launched.text.find("set aside as favorites.json.damaged-"), std::string::npos)
        << m.launched.text;
    // Stays empty if no copy is found, and the comparison after the loop then fails, since none of
    // the contents is empty. Only the start of the file name is matched, as its ending is not
    // fixed here.
    std::string kept;
    for (const auto& e : std::filesystem::directory_iterator(home.at(".korvel"))) {
      if (e.path().filename().string().rfind("favorites.json.damaged-", 0) == 0) {
        kept = testing::readFile(e.path().string());
      }
    }
    EXPECT_EQ(kept, c.content);
  }
}

TEST_F(FavoriteKeysTest, AStarThatCannotBeWrittenIsShownToldAndWrittenLater) {
  testing::writeFile(favFile(), "[\"old\"]");
  Model m = loadedWithoutFavorites();
  m.history.FocusPanel = HistoryFocus::Sessions;
  // Makes every write fail until the hook is replaced by an empty function further down. Reading
  // still works, so the existing "old" is loaded as usual.
  platform::setWriteFailureForTesting([](const std::string& path, std::size_t) {
    return Error("write " + path + ": No space left on device");
  });
  handleKey(m, "f");  // a1
  EXPECT_EQ(m.history.Favorites->count("a1"), 1u) << "shown all the same";
  EXPECT_NE(m.launched.text.find("favourites not saved"), std::string::npos) << m.launched.text;
  EXPECT_NE(m.launched.text.find("No space left on device"), std::string::npos) << m.launched.text;
  // The failed write must leave the previous file whole, neither emptied nor half written.
  EXPECT_EQ(fileSet(), (std::set<std::string>{"old"}));
  // Said once: the same failure again leaves the status line to others.
  m.launched.clear();  // as a key press does
  handleKey(m, "down");
  handleKey(m, "f");  // a2
  EXPECT_TRUE(m.launched.empty());
  // Both stars are held in memory next to the loaded "old", although neither has reached the file.
  EXPECT_EQ(m.history.Favorites->size(), 3u);

  // The next chance, once writing works again: a scan's result.
  platform::setWriteFailureForTesting({});
  // Passes the same projects back, so the scan changes nothing in the list and only gives the
  // model its chance to write. Both stars made while writing failed must go out together.
  m.Update(ScanCompleteMsg{m.history.Projects, {}, {}});
  EXPECT_EQ(fileSet(), (std::set<std::string>{"old", "a1", "a2"}));
  EXPECT_TRUE(m.history.unsavedFavorites.empty());
}

TEST_F(FavoriteKeysTest, NoCurrentSessionLoadsButDoesNotWrite) {
  const std::string content = "[ \"b1\" ]";  // spaces: a rewrite would drop them
  testing::writeFile(favFile(), content);
  Model m = loadedWithoutFavorites();
  m.history.DirCursor = 5;  // 工作空间: no sessions
  handleKey(m, "f");
  ASSERT_TRUE(m.history.Favorites.has_value());
  EXPECT_EQ(m.history.Favorites->count("b1"), 1u);
  // An exact comparison of the text: parsing it would give the same set even after a rewrite, and
  // would miss the write this test rules out.
  EXPECT_EQ(testing::readFile(favFile()), content);
}

TEST_F(FavoriteKeysTest, StarredSessionsFormTheFavouritesRow) {
  Model m = historyBase();
  m.history.FocusPanel = HistoryFocus::Sessions;
  // b2 is starred before a1 on purpose, so the order expected below can come only from the project
  // list and not from the order of starring.
  m.history.SessCursor = 4;  // b2
  handleKey(m, "f");
  m.history.SessCursor = 0;  // a1
  handleKey(m, "f");
  // "j" moves the directory cursor only while the directory list has the focus; otherwise the two
  // presses below would move through the sessions.
  m.history.FocusPanel = HistoryFocus::Dirs;
  handleKey(m, "j");  // 最近
  handleKey(m, "j");  // ★ 收藏
  auto favs = currentSessions(m);
  // Has to stop the test on failure, because the next lines index into the vector.
  ASSERT_EQ(favs.size(), 2u);
  EXPECT_EQ(favs[0]->ID, "a1") << "grouped by project in list order";
  EXPECT_EQ(favs[1]->ID, "b2");
  // Unstarring from inside the favourites row shortens it; the cursor is
  // clamped at its next use.
  handleKey(m, "l");
  // Moves to b2, the second of two favourites. Removing it leaves the cursor at 1 in a list of
  // one.
  handleKey(m, "j");
  handleKey(m, "f");
  EXPECT_EQ(currentSessions(m).size(), 1u);
  // Comes before the check of the cursor, since looking up the current session is the use that
  // brings the cursor from 1 back to 0.
  EXPECT_EQ(currentSession(m)->ID, "a1");
  EXPECT_EQ(m.history.SessCursor, 0);
}

}  // namespace
}  // namespace korvel::app
