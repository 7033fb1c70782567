#include <chrono>
#include <random>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "app/layout.h"
#include "app/render.h"
#include "style/palette.h"
#include "view_fixture.h"

namespace korvel::app {
namespace {

using namespace korvel::style;
using namespace viewtest;

history::Instant at(std::int64_t unix) {
  history::Instant t;
  t.sec = unix;
  return t;
}

// The sessions' times fall in the current year (UTC), as the list shows
// them without a year then, whenever the tests run.
std::int64_t thisYearAt(unsigned month, unsigned day, int hour, int minute) {
  namespace c = std::chrono;
  const auto today = c::floor<c::days>(c::system_clock::now());
  const c::year y = c::year_month_day(today).year();
  const c::sys_seconds t = c::sys_days(y / c::month(month) / c::day(day)) + c::hours(hour) + c::minutes(minute);
  return t.time_since_epoch().count();
}

const std::int64_t k0304_0506 = thisYearAt(3, 4, 5, 6);
const std::int64_t k0305_0708 = thisYearAt(3, 5, 7, 8);
const std::int64_t k0304_0400 = thisYearAt(3, 4, 4, 0);
const std::int64_t k0301_1000 = thisYearAt(3, 1, 10, 0);
const std::int64_t k0301_1130 = thisYearAt(3, 1, 11, 30);

history::SessionPtr session(std::string id, std::string title, std::int64_t start, std::int64_t end,
                            std::string cwd) {
  auto s = std::make_shared<history::Session>();
  s->ID = std::move(id);
  s->FirstMsg = std::move(title);
  s->StartTime = at(start);
  s->EndTime = at(end);
  s->Cwd = std::move(cwd);
  return s;
}

history::ProjectPtr project(std::string dir, std::vector<history::SessionPtr> sessions) {
  auto p = std::make_shared<history::ProjectDir>();
  p->Dir = dir;
  p->DirShort = dir.substr(dir.find_last_of('/') + 1);
  p->Sessions = std::move(sessions);
  return p;
}

// Two projects: alpha (s1: a favourite with every detail, s2) and beta (s3,
// whose 25-character title wraps into three lines at 80 columns).
class HistoryView : public ::testing::Test {
 protected:
  HistoryView() : cat_({{"LAB", ""}}, {}), zone_("UTC") {
    auto s1 = session("s1", "first task", k0304_0506, k0305_0708, "/home/u/alpha");
    s1->MsgCount = 12;
    s1->AwaySummary = "did stuff";
    s1->Completed = {"wrote tests"};
    s1->Pending = {"ship\n it"};
    auto s2 = session("s2", "second", k0304_0400, k0304_0400, "/home/u/alpha");
    auto s3 = session("s3", "abcdefghijklmnopqrstuvwxy", k0301_1000, k0301_1130, "/home/u/beta");
    m.history.Projects = {project("/home/u/alpha", {s1, s2}), project("/home/u/beta", {s3})};
    m.history.Favorites = std::unordered_set<std::string>{"s1", "gone"};
    m.history.Loaded = true;
    m.history.FocusPanel = HistoryFocus::Sessions;
    m.tab = Tab::History;
    m.width = 80;
    m.height = 24;
  }

  Catalogue cat_;
  Zone zone_;
  Model m;
};

std::vector<std::string> joinColumns(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b,
                                     const std::vector<std::string>& c) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a[i] + " " + b[i] + " " + c[i]);
  return out;
}

// A bordered panel of `cw` content cells around `title` and `rows`, padded to
// `height` rows.
std::vector<std::string> boxed(const std::string& title, std::vector<std::string> rows, int cw,
                               std::size_t height) {
  std::vector<std::string> out{"╭" + repeatText("─", cw) + "╮", "│" + fitWidth(title, cw) + "│"};
  rows.resize(height, "");
  for (const auto& r : rows) out.push_back("│" + fitWidth(r, cw) + "│");
  out.push_back("╰" + repeatText("─", cw) + "╯");
  return out;
}

TEST_F(HistoryView, Body80x24MatchesTheLayout) {
  // The panels fill the body: 24 rows less the tab bar, its rule, the status
  // and help lines, and each panel's borders and title.
  auto dirs = boxed("dirs",
                    {" ▸ 全部      (3)", "   最近      (3)", "   ★ 收藏    (1)", "   alpha     (2)",
                     "   beta      (1)", " ─────────", "   工作空间"},
                    16, 17);
  auto sess =
      boxed("sessions",
            {" ▸ 03-04 05:06★ first task", "   03-04 04:00  second", "   03-01 10:00  abcdefghij",
             std::string(17, ' ') + "klmnopqrs", std::string(17, ' ') + "tuvwxy"},
            26, 17);
  auto detail = boxed("detail",
                      {"★ first task", repeatText("─", 24), "  dir  /home/u/alpha",
                       "  time 03-04 05:06 ~ 07:", "  msgs 12", "  fav  ★", repeatText("─", 24),
                       "  did stuff", repeatText("─", 24), " ✓ 已完成", "   · wrote tests",
                       repeatText("─", 24), " ○ 待办", "   · ship it", "  [Enter]resume  [v]view"},
                      24, 17);
  auto got = plainLines(renderHistory(m));
  EXPECT_EQ(got, joinColumns(dirs, sess, detail));
  for (const auto& line : got) EXPECT_EQ(stringWidth(line), 74);
}

TEST_F(HistoryView, PanelWidthsAt120x40) {
  m.width = 120;
  m.height = 40;
  auto got = plainLines(renderHistory(m));
  EXPECT_EQ(got[0], "╭" + repeatText("─", 20) + "╮ ╭" + repeatText("─", 42) + "╮ ╭" +
                        repeatText("─", 44) + "╮");
  for (const auto& line : got) EXPECT_EQ(stringWidth(line), 114);
  // The title fits in one line at 42 cells; the detail shows the whole time.
  EXPECT_NE(got[4].find("│   03-01 10:00  abcdefghijklmnopqrstuvwxy" + std::string(1, ' ') + "│"),
            std::string::npos);
  EXPECT_NE(got[5].find("  time 03-04 05:06 ~ 07:08"), std::string::npos);
}

TEST_F(HistoryView, ListHeightFollowsTheTerminal) {
  // Enough sessions to fill every row: 16 rows at 24 lines, 32 at 40.
  auto& sessions = m.history.Projects[0]->Sessions;
  for (int i = 0; i < 60; ++i) {
    sessions.push_back(session("x" + std::to_string(i), "t", k0304_0400, k0304_0400, "/x"));
  }
  EXPECT_EQ(sessColumnLines(m, 26, 16).size(), 16u);
  // Every row of the body: the terminal less four lines.
  EXPECT_EQ(plainLines(renderHistory(m)).size(), 20u);
  m.width = 120;
  m.height = 40;
  EXPECT_EQ(plainLines(renderHistory(m)).size(), 36u);
}

TEST_F(HistoryView, LoadStates) {
  m.history.Loaded = false;
  EXPECT_EQ(renderHistory(m), ScanningStyle.Render("  press Tab to load sessions..."));
  m.history.Scanning = true;
  auto projects = m.history.Projects;
  m.history.Projects.clear();
  EXPECT_EQ(renderHistory(m), ScanningStyle.Render("  scanning sessions..."));
  m.history.Scanning = false;
  m.history.Loaded = true;
  EXPECT_EQ(renderHistory(m), SubtitleStyle.Render("  no sessions found"));
  // Where the scan looked, once it says.
  m.history.storeDir = "/cfg/claude-work/projects";
  EXPECT_EQ(renderHistory(m),
            SubtitleStyle.Render("  no sessions found in /cfg/claude-work/projects"));
  // A refreshing scan keeps the panels of the previous one.
  m.history.Projects = projects;
  m.history.Scanning = true;
  EXPECT_EQ(plainLines(renderHistory(m))[1].substr(0, 7), "│dirs");
}

TEST_F(HistoryView, RowStylesFollowTheFocus) {
  // Sessions focused: the directory row shows the marker in NormStyle and
  // the current session is drawn in SelStyle.
  auto dirs = dirColumnLines(m, 16, 16);
  EXPECT_EQ(dirs[0], NormStyle.Render(" ▸ 全部      (3)"));
  auto sess = sessColumnLines(m, 26, 16);
  EXPECT_EQ(sess[0], SelStyle.Render(" ▸ 03-04 05:06★ first task"));
  EXPECT_EQ(sess[1], NormStyle.Render("   03-04 04:00  second    "));

  m.history.FocusPanel = HistoryFocus::Dirs;
  dirs = dirColumnLines(m, 16, 16);
  EXPECT_EQ(dirs[0], SelStyle.Render(" ▸ 全部      (3)"));
  sess = sessColumnLines(m, 26, 16);
  EXPECT_EQ(sess[0], NormStyle.Render(" ▸ 03-04 05:06★ first task"));
}

TEST_F(HistoryView, WorkspaceEntryOfTheDirectoryColumn) {
  m.history.DirCursor = 5;  // P + 3
  m.history.FocusPanel = HistoryFocus::Dirs;
  auto dirs = dirColumnLines(m, 16, 16);
  ASSERT_EQ(dirs.size(), 7u);
  EXPECT_EQ(dirs[5], Style().Foreground(BgPanel).Render(" ─────────      "));
  EXPECT_EQ(dirs[6], SelStyle.Render(" → 工作空间     "));
  m.history.FocusPanel = HistoryFocus::Sessions;
  dirs = dirColumnLines(m, 16, 16);
  EXPECT_EQ(dirs[6], Style().Bold().Foreground("#7aa2f7").Render(" → 工作空间     "));
  // No current session there: the detail asks to select one.
  auto detail = detailColumnLines(m, 24, 16);
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(detail[0], Style().Foreground(Dim).Render(" ← select to view       "));
  EXPECT_EQ(stripAnsi(sessColumnLines(m, 26, 16)[0]), "  no sessions" + std::string(13, ' '));
}

TEST_F(HistoryView, DirectoryNamesAreCutAndCountsStayWhole) {
  m.history.Projects[0]->DirShort = "a-very-long-project-name";
  m.history.DirCursor = 3;
  auto dirs = stripAll(dirColumnLines(m, 16, 16));
  EXPECT_EQ(dirs[3], " ▸ a-very-lon(2)");
  EXPECT_EQ(dirs[1], "   最近      (3)");
  // Only the stars of sessions in the scan count.
  EXPECT_EQ(dirs[2], "   ★ 收藏    (1)");
  // The "工作空间" row adds a separator line and is not cut to the rows.
  EXPECT_EQ(dirs.size(), 7u);
  auto widths = dirColumnLines(m, 16, 16);
  for (const auto& l : widths) EXPECT_EQ(stringWidth(l), 16);
}

TEST_F(HistoryView, SessionListOfEachDirectoryRow) {
  // An empty project in the middle must not shift the rows of "全部".
  m.history.Projects.insert(m.history.Projects.begin() + 1, project("/home/u/empty", {}));
  auto titles = [&](std::int64_t dir) {
    m.history.DirCursor = dir;
    m.history.SessCursor = 0;
    std::vector<std::string> out;
    for (auto l : stripAll(sessColumnLines(m, 26, 16))) {
      // First lines only: " ▸ MM-DD hh:mm★ title" (the star one cell).
      if (auto star = l.find("★"); star != std::string::npos) l.replace(star, 3, " ");
      if (l.find(':') != std::string::npos) out.push_back(l.substr(l.find(':') + 5));
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(titles(0), (V{"first task", "second    ", "abcdefghij"}));
  EXPECT_EQ(titles(2), (V{"first task"}));  // the favourites: "gone" is not listed
  EXPECT_EQ(titles(3), (V{"first task", "second    "}));
  EXPECT_EQ(titles(5), (V{"abcdefghij"}));
  EXPECT_EQ(stripAll(sessColumnLines(m, 26, 16)).size(), 3u);
  m.history.DirCursor = 4;  // the empty project
  EXPECT_EQ(stripAnsi(sessColumnLines(m, 26, 16)[0]), fitWidth("  no sessions", 26));
  m.history.Favorites.reset();  // not loaded yet: no favourites
  m.history.DirCursor = 2;
  EXPECT_EQ(stripAnsi(sessColumnLines(m, 26, 16)[0]), fitWidth("  no sessions", 26));
  EXPECT_EQ(stripAnsi(dirColumnLines(m, 16, 16)[2]), " ▸ ★ 收藏    (0)");
}

TEST_F(HistoryView, FavouriteCountFollowsStarsAndRescans) {
  auto count = [&] { return stripAnsi(dirColumnLines(m, 16, 16)[2]); };
  EXPECT_EQ(count(), "   ★ 收藏    (1)");
  m.history.Favorites->insert("s3");
  EXPECT_EQ(count(), "   ★ 收藏    (2)");
  m.history.Favorites->erase("s1");
  m.history.Favorites->insert("s2");  // same size, other members
  EXPECT_EQ(count(), "   ★ 收藏    (2)");
  m.history.Favorites->erase("s2");
  EXPECT_EQ(count(), "   ★ 收藏    (1)");
  // A rescan with lists of the same lengths but other sessions.
  m.history.Projects = {
      project("/home/u/alpha", {session("s3", "t", 0, 0, "/a"), session("s1", "t", 0, 0, "/a")}),
      project("/home/u/beta", {session("x", "t", 0, 0, "/b")})};
  m.history.Favorites = std::unordered_set<std::string>{"s1", "s3"};
  EXPECT_EQ(count(), "   ★ 收藏    (2)");
  m.history.Projects[1] = project("/home/u/beta", {session("s1", "t", 0, 0, "/b")});
  EXPECT_EQ(count(), "   ★ 收藏    (3)");
}

TEST_F(HistoryView, WrappedTitleIndentedBy17Blanks) {
  m.history.DirCursor = 4;  // beta
  m.history.SessCursor = 0;
  auto lines = stripAll(sessColumnLines(m, 26, 16));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], " ▸ 03-01 10:00  abcdefghij");
  EXPECT_EQ(lines[1], std::string(17, ' ') + "klmnopqrs");
  EXPECT_EQ(lines[2], std::string(17, ' ') + "tuvwxy   ");
  // Every character of the title is on screen.
  const std::size_t prefixBytes = std::string(" ▸ 03-01 10:00  ").size();
  std::string shown = lines[0].substr(prefixBytes) + lines[1].substr(17) + lines[2].substr(17);
  EXPECT_EQ(shown, "abcdefghijklmnopqrstuvwxy   ");
}

TEST_F(HistoryView, ClampAfterARescanShortensTheList) {
  m.history.DirCursor = 3;  // alpha: two sessions
  m.history.SessCursor = 5;
  auto first = stripAll(sessColumnLines(m, 26, 16));
  for (const auto& l : first) EXPECT_EQ(l.find("▸"), std::string::npos) << l;
  std::string frame = render(m);  // the detail clamps the cursor
  EXPECT_EQ(m.history.SessCursor, 1);
  EXPECT_NE(stripAnsi(frame).find(" second"), std::string::npos);
  auto next = stripAll(sessColumnLines(m, 26, 16));
  EXPECT_EQ(next[1].substr(0, 4), " ▸");
}

TEST_F(HistoryView, SessionWithoutTimestamps) {
  auto s = std::make_shared<history::Session>();
  s->ID = "0123456789abcdef";
  s->Cwd = "/z";
  m.history.Projects = {project("/z", {s})};
  auto sess = stripAll(sessColumnLines(m, 26, 16));
  EXPECT_EQ(sess[0], " ▸ 01-01 00:00  01234567  ");
  auto detail = stripAll(detailColumnLines(m, 30, 16));
  EXPECT_EQ(detail[0], " 01234567" + std::string(21, ' '));
  EXPECT_EQ(detail[3], "  time 01-01 00:00 ~ 00:00    ");
  EXPECT_EQ(detail[5], "  fav  -" + std::string(22, ' '));
  // Nothing to summarise or list: the hint follows the rows.
  ASSERT_EQ(detail.size(), 7u);
  EXPECT_EQ(detail[6], "  [Enter]resume  [v]view" + std::string(6, ' '));
}

TEST_F(HistoryView, TimesInTheLocalZone) {
#ifdef _WIN32
  // Windows takes the zone from the system when a process starts (Wine from
  // TZ) and no later setting reaches it: tests/CMakeLists.txt runs this test
  // once more on its own, started with TZ=Asia/Tokyo.
  TIME_ZONE_INFORMATION zone{};
  GetTimeZoneInformation(&zone);
  if (zone.Bias != -540) GTEST_SKIP() << "not started in Tokyo's zone; bias " << zone.Bias;
#else
  Zone tokyo("Asia/Tokyo");  // +9, no daylight saving
#endif
  auto sess = stripAll(sessColumnLines(m, 26, 16));
  EXPECT_EQ(sess[0], " ▸ 03-04 14:06★ first task");
  auto detail = stripAll(detailColumnLines(m, 40, 16));
  // The end falls on the next day: only its hour and minute show.
  EXPECT_EQ(detail[3], "  time 03-04 14:06 ~ 16:08" + std::string(14, ' '));
}

TEST_F(HistoryView, DetailStylesAndCut) {
  auto d = detailColumnLines(m, 24, 16);
  EXPECT_EQ(d[0], DetailTitle.Render(fitWidth("★ first task", 24)));
  EXPECT_EQ(d[1], Style().Foreground(BgPanel).Render(repeatText("─", 24)));
  EXPECT_EQ(d[7], SessionSummaryStyle.Render(fitWidth("  did stuff", 24)));
  EXPECT_EQ(d[9], Style().Bold().Foreground(Success).Render(fitWidth(" ✓ 已完成", 24)));
  EXPECT_EQ(d[12], Style().Bold().Foreground(Warning).Render(fitWidth(" ○ 待办", 24)));
  EXPECT_EQ(d[14], Style().Foreground(Dim).Render(fitWidth("  [Enter]resume  [v]view", 24)));
  // Fewer rows: the hint goes first, then the ends of the lists.
  auto cut = stripAll(detailColumnLines(m, 24, 14));
  ASSERT_EQ(cut.size(), 14u);
  EXPECT_EQ(cut.back(), fitWidth("   · ship it", 24));
  cut = stripAll(detailColumnLines(m, 24, 13));
  EXPECT_EQ(cut.back(), fitWidth(" ○ 待办", 24));
}

TEST_F(HistoryView, NarrowTerminalHasNoDetailContent) {
  m.width = 56;
  auto body = plainLines(renderHistory(m));
  ASSERT_FALSE(body.empty());
  // The detail panel (width 2) has no content cells and shrinks to its title.
  EXPECT_EQ(body[0].substr(body[0].size() - std::string("╮ ╭──────╮").size()), "╮ ╭──────╮");
  EXPECT_EQ(body[2].substr(body[2].size() - std::string("│      │").size()), "│      │");
  m.width = 40;
  EXPECT_FALSE(renderHistory(m).empty());
}

TEST_F(HistoryView, ScrollingKeepsTheCursorBlockNearTheMiddle) {
  std::vector<history::SessionPtr> many;
  for (int i = 0; i < 30; ++i) {
    many.push_back(session("m" + std::to_string(i), "title " + std::to_string(i), k0304_0400,
                           k0304_0400, "/m"));
  }
  m.history.Projects = {project("/m", many)};
  m.history.SessCursor = 15;
  auto lines = stripAll(sessColumnLines(m, 26, 8));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[4], " ▸ 03-04 04:00  title 15  ");  // line 15 of 30, window 11..18
  m.history.SessCursor = 29;
  lines = stripAll(sessColumnLines(m, 26, 8));
  EXPECT_EQ(lines.back(), " ▸ 03-04 04:00  title 29  ");
}

// The session column against a straightforward layout of every block,
// over random titles, cursors and heights.
TEST_F(HistoryView, SessionColumnMatchesFullLayout) {
  std::mt19937 rng(7);
  const std::string alphabet[] = {"a", "b", "工", "作", " ", "x"};
  for (int round = 0; round < 300; ++round) {
    const int n = 1 + static_cast<int>(rng() % 25);
    std::vector<history::SessionPtr> list;
    for (int i = 0; i < n; ++i) {
      std::string title;
      int len = static_cast<int>(rng() % 40);
      for (int k = 0; k < len; ++k) title += alphabet[rng() % 6];
      auto s = session("r" + std::to_string(i), title, k0304_0400, k0304_0400, "/r");
      if (title.empty()) s->ID = "";  // an empty title gives one empty line
      list.push_back(s);
    }
    m.history.Projects = {project("/r", list)};
    m.history.DirCursor = 3;
    m.history.FocusPanel = HistoryFocus::Sessions;
    m.history.SessCursor = static_cast<std::int64_t>(rng() % (n + 3));  // beyond the end too
    const int w = 24 + static_cast<int>(rng() % 20);
    const int listH = 2 + static_cast<int>(rng() % 12);

    std::vector<std::string> all;
    std::int64_t cursorLine = -1;
    const int firstW = std::max(8, w - 16);
    for (int i = 0; i < n; ++i) {
      if (i == m.history.SessCursor) cursorLine = static_cast<std::int64_t>(all.size());
      std::string title = list[i]->DisplayTitle();
      std::string head = truncateByWidth(title, firstW);
      bool cur = i == m.history.SessCursor;
      all.push_back(fitWidth(std::string(" ") + (cur ? "▸ " : "  ") + "03-04 04:00  " + head, w));
      if (head.size() < title.size()) {
        for (auto& p : wrapByWidth(title.substr(head.size()), firstW - 1)) {
          all.push_back(fitWidth(std::string(17, ' ') + p, w));
        }
      }
    }
    if (cursorLine < 0) cursorLine = static_cast<std::int64_t>(all.size());
    Window win = viewport(cursorLine, static_cast<std::int64_t>(all.size()), listH);
    std::vector<std::string> want(all.begin() + win.start, all.begin() + win.end);
    ASSERT_EQ(stripAll(sessColumnLines(m, w, listH)), want)
        << "round " << round << " n " << n << " cursor " << m.history.SessCursor << " w " << w
        << " listH " << listH;
  }
}

}  // namespace
}  // namespace korvel::app
