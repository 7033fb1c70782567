// The workspace tab in a real terminal: a two-group configuration, then the
// keys that switch tabs, move through groups and workspaces, type a number
// and select a workspace; the captured screen must be the expected one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "e2e_screen.h"
#include "support/temp_home.h"
#include "support/tmux.h"

namespace korvel::testing {
namespace {

using e2e::joinPanels;
using e2e::panel;
using e2e::repeat;
using e2e::screenText;

constexpr const char* kConfig = R"(groups:
  - label: LAB
    desc: experiments
    base: 30
    items:
      - title: alpha
        prompt: first lab
        tech: go
        deploy: local
        dir: /srv/alpha
      - title: beta
        prompt: second lab
        tech: zig
        deploy: local
        dir: /srv/beta
      - title: gamma
        prompt: third lab
        tech: c
        deploy: k8s
        dir: /srv/gamma
  - label: tools
    base: 40
    items:
      - title: hammer
        prompt: fix things
        tech: c
        deploy: none
        dir: /srv/hammer
      - title: wrench
        prompt: turn bolts
        tech: rust
        deploy: fly.io
        dir: /srv/wrench
)";

struct Size {
  int width, height;
  int tabW, listW, detailW;  // panel widths from the layout rules
};

// The frame after "1 h j l j 4 0 space": group "tools" shown, its second
// workspace under the cursor and selected, the list focused, "40" typed.
std::string expectedToolsScreen(const Size& s) {
  const int tabCw = s.tabW - 2, listCw = s.listW - 2, detailCw = s.detailW - 2;
  auto fit = [](const std::string& text, int w) {
    // The rows here fit their columns except the detail hint, cut at 24.
    std::string out;
    int used = 0;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t j = i;
      utf8::decode(text, j);
      int cw = e2e::cells(text.substr(i, j - i));
      if (used + cw > w) break;
      out += text.substr(i, j - i);
      used += cw;
      i = j;
    }
    return out;
  };
  std::vector<std::string> tabs = {"   LAB", " ▸ tools", fit(" ─────────", tabCw), "   历史对话"};
  std::vector<std::string> list = {"    40 hammer  fix things", "▸ ✓ 41 wrench  turn bolts"};
  std::vector<std::string> detail = {
      " wrench",
      repeat("─", detailCw),
      "  dir    /srv/wrench",
      "  no     41 · tools",
      "  desc   turn bolts",
      "  tech   rust",
      "  deploy fly.io",
      repeat("─", detailCw),
      "  $ bash → CC @wrench",
      fit("  [Enter]start  [Space]multi", detailCw),
  };
  (void)listCw;
  // The panels take every row but the tab bar, its rule, their borders and
  // title, the status and the help line.
  const int maxRows = s.height - 7;
  std::vector<std::string> lines;
  lines.push_back(" KORVEL  1 工作空间  │   2 历史对话");
  lines.push_back(repeat("─", s.width));
  for (auto& l :
       joinPanels({panel("tabs", tabs, s.tabW, maxRows), panel("tools", list, s.listW, maxRows),
                   panel("detail", detail, s.detailW, maxRows)}))
    lines.push_back(l);
  lines.push_back(" ▶ num:40 → 40 hammer [Enter]go [Esc]cancel");
  const std::string help = " ←→:col  ↑↓:sel  Enter:run  0/3-9:number  2:history  q:quit";
  lines.push_back(help + std::string(static_cast<std::size_t>(s.width - 59 - 13), ' ') +
                  "korvel v0.1.1");
  return screenText(lines);
}

class WorkspaceKeysE2E : public ::testing::TestWithParam<Size> {};

TEST_P(WorkspaceKeysE2E, MoveTypeAndSelect) {
  const Size s = GetParam();
  TempHome home;
  writeFile(home.at(".korvel/config.yaml"), kConfig);
  TmuxSession t(programInHome(KORVEL_EXE, home.path(), s.width, s.height));
  ASSERT_TRUE(t.ok()) << t.error();
  // The first frame is the history tab, its scan done at once: no session.
  ASSERT_TRUE(t.waitFor("no sessions found")) << t.capture();

  t.sendKeys({"1"});
  ASSERT_TRUE(t.waitFor("alpha  first lab")) << t.capture();
  EXPECT_NE(t.capture().find("▸   30 alpha  first lab"), std::string::npos) << t.capture();

  t.sendKeys({"h", "j", "l", "j", "4", "0", "Space"});
  const std::string want = expectedToolsScreen(s);
  EXPECT_EQ(e2e::waitForScreen(t, want), want);

  // Esc cancels the number; q quits with status 0.
  t.sendKeys({"Escape"});
  ASSERT_TRUE(t.waitForGone("num:40")) << t.capture();
  t.sendKeys({"q"});
  EXPECT_EQ(t.waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WorkspaceKeysE2E,
                         ::testing::Values(Size{80, 24, 14, 32, 26}, Size{120, 40, 20, 50, 42}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace korvel::testing
