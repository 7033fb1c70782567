// The mouse in a real terminal: SGR mouse reports typed into korvel's pane
// switch the tab, select a workspace row and turn the wheel; a double click
// on a row launches nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "e2e_screen.h"
#include "support/temp_home.h"
#include "support/tmux.h"

namespace korvel::testing {
namespace {

constexpr const char* kConfig = R"(groups:
  - label: LAB
    base: 30
    items:
      - title: alpha
        prompt: first lab
        dir: /srv/alpha
      - title: beta
        prompt: second lab
        dir: /srv/beta
      - title: gamma
        prompt: third lab
        dir: /srv/gamma
  - label: tools
    base: 40
    items:
      - title: hammer
        prompt: fix things
        dir: /srv/hammer
)";

struct Cell {
  int x, y;
};

// Where `text` starts on the screen, in cells (0-based).
std::optional<Cell> locate(const std::string& screen, const std::string& text) {
  int y = 0;
  std::size_t start = 0;
  while (start <= screen.size()) {
    std::size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    const std::string line = screen.substr(start, end - start);
    if (std::size_t at = line.find(text); at != std::string::npos)
      return Cell{e2e::cells(line.substr(0, at)), y};
    start = end + 1;
    ++y;
  }
  return std::nullopt;
}

// An SGR report (1-based coordinates) of `button` at `c`: a press, and a
// release unless it is a wheel step.
std::string sgr(int button, Cell c, bool release = true) {
  const std::string pos = std::to_string(c.x + 1) + ";" + std::to_string(c.y + 1);
  std::string out = "\x1b[<" + std::to_string(button) + ";" + pos + "M";
  if (release) out += "\x1b[<" + std::to_string(button) + ";" + pos + "m";
  return out;
}

TEST(MouseE2E, ClicksAndTheWheelMoveTheCursorAndNeverLaunch) {
  TempHome home;
  writeFile(home.at(".korvel/config.yaml"), kConfig);
  TmuxSession t(programInHome(KORVEL_EXE, home.path(), 80, 24));
  ASSERT_TRUE(t.ok()) << t.error();
  ASSERT_TRUE(t.waitFor("no sessions found")) << t.capture();
  EXPECT_EQ(t.query("#{mouse_button_flag}#{mouse_sgr_flag}"), "11");

  // The "1 工作空间" label of the tab bar.
  auto tab = locate(t.capture(), "工作空间");
  ASSERT_TRUE(tab && tab->y == 0) << t.capture();
  t.sendText(sgr(0, *tab));
  ASSERT_TRUE(t.waitFor("▸   30 alpha  first lab")) << t.capture();

  // A click on gamma's row: the cursor and the detail follow.
  auto gamma = locate(t.capture(), "gamma  third lab");
  ASSERT_TRUE(gamma) << t.capture();
  t.sendText(sgr(0, *gamma));
  ASSERT_TRUE(t.waitFor("▸   32 gamma  third lab")) << t.capture();
  EXPECT_TRUE(t.waitFor("dir    /srv/gamma")) << t.capture();

  // The wheel up over the list: three rows up, stopping at the first.
  t.sendText(sgr(64, {gamma->x + 2, gamma->y}, false));
  ASSERT_TRUE(t.waitFor("▸   30 alpha  first lab")) << t.capture();

  // A double click on beta selects it and launches nothing. The click on the
  // "tools" group that follows shows that both clicks were handled.
  auto beta = locate(t.capture(), "beta   second lab");
  ASSERT_TRUE(beta) << t.capture();
  t.sendText(sgr(0, *beta) + sgr(0, *beta));
  ASSERT_TRUE(t.waitFor("▸   31 beta   second lab")) << t.capture();
  auto tools = locate(t.capture(), "   tools");
  ASSERT_TRUE(tools && tools->x < 14) << t.capture();
  t.sendText(sgr(0, *tools));
  ASSERT_TRUE(t.waitFor("▸   40 hammer  fix things")) << t.capture();
  // The status line still tells of the first scan only: no launch.
  EXPECT_EQ(t.capture().find("✓ beta"), std::string::npos) << t.capture();
  EXPECT_EQ(t.capture().find("✓ hammer"), std::string::npos) << t.capture();
  // A launch inside tmux would open a window of its own.
  const std::string windows = t.tmux({"list-windows", "-F", "#{window_id}"});
  EXPECT_EQ(std::count(windows.begin(), windows.end(), '@'), 1) << windows;

  t.sendKeys({"q"});
  EXPECT_EQ(t.waitExit(), 0);
}

}  // namespace
}  // namespace korvel::testing
