/*
 * Renders whole frames from a model built in memory and compares them with exact text and styles.
 * Each test changes the fixture's model, calls render or one of its pieces, and then looks at
 * particular rows. Most row checks count from the end, where the help line is last, the status
 * line is just above it and a configuration hint sits above both. Plain text is compared for
 * layout and spacing, styled text for colour.
 */
#include <gtest/gtest.h>

#include "app/layout.h"
#include "app/render.h"
#include "style/palette.h"
#include "support/temp_home.h"
#include "view_fixture.h"

namespace korvel::app {
namespace {

using namespace korvel::style;
using namespace viewtest;

// GoogleTest builds a new fixture for each test, so changes to the model in one test do not carry
// over to the next.
class Frame : public ::testing::Test {
 protected:
  // Both workspaces belong to LAB and OPS stays empty. The numbers 7 and 8 matter to the prompt
  // tests: typing 8 must find "cd", while 9 must find nothing.
  Frame() : cat_({{"LAB", ""}, {"OPS", ""}}, {ws(7, "ab", "p", "LAB"), ws(8, "cd", "q", "LAB")}) {
    m.activeGroup = 0;  // workspace tab
    m.wsFocus = WorkspaceFocus::Workspaces;
    m.width = 80;
    m.height = 24;
  }
  void historyTab() { m.tab = Tab::History; }

  Catalogue cat_;
  Model m;
};

TEST_F(Frame, LoadingBeforeTheFirstSize) {
  // A width of zero stands for a terminal whose size is not yet known. The placeholder replaces
  // the entire frame, and the pending message must survive that draw so that it can still be shown
  // later.
  m.width = 0;
  m.launched = StatusMessage::done("kept");
  EXPECT_EQ(render(m), "loading...");
  EXPECT_EQ(m.launched.text, "kept");
}

TEST_F(Frame, TabBarOnEitherTab) {
  EXPECT_EQ(stripAnsi(renderTabBar(m)), " KORVEL  1 工作空间  │   2 历史对话  ");
  EXPECT_EQ(renderTabBar(m),
            TitleStyle.Render(" KORVEL ") +
                Style().Bold().Foreground(Accent).Background(BgPanel).Render(" 1 工作空间 ") +
                TabSep.Render(" │ ") + TabInactiveStyle.Render(" 2 历史对话 "));
  // The title takes 8 cells, the active label 12, the separator 3 and the inactive label 14,
  // because its style adds one cell on each side. The sum is 37 on either tab, so switching does
  // not change the width of the bar.
  EXPECT_EQ(stringWidth(renderTabBar(m)), 37);
  historyTab();
  EXPECT_EQ(stripAnsi(renderTabBar(m)), " KORVEL   1 工作空间   │  2 历史对话 ");
  EXPECT_EQ(renderTabBar(m),
            TitleStyle.Render(" KORVEL ") + TabInactiveStyle.Render(" 1 工作空间 ") +
                TabSep.Render(" │ ") +
                Style().Bold().Foreground(Cyan).Background(BgPanel).Render(" 2 历史对话 "));
  EXPECT_EQ(stringWidth(renderTabBar(m)), 37);
}

TEST_F(Frame, WorkspaceFrameAt80x24) {
  auto lines = plainLines(render(m));
  ASSERT_EQ(lines.size(), 2u + 20u + 2u);  // tab bar, separator, body, status, help
  EXPECT_EQ(lines[1], repeatText("─", 80));
  // The box-drawing corner is three bytes in UTF-8, so substr(0, 3) takes exactly one character.
  // Rows 2 and 21 are the first and last of the 20 body rows.
  EXPECT_EQ(lines[2].substr(0, 3), "╭");
  EXPECT_EQ(lines[21].substr(0, 3), "╰");
  EXPECT_EQ(lines[22], "");  // no status
  const std::string help = " ←→:col  ↑↓:sel  Enter:run  0/3-9:number  2:history  q:quit";
  EXPECT_EQ(stringWidth(help), 59);
  // The version text is 13 cells wide, so 59 for the help, 8 of padding and 13 fill the 80 columns
  // exactly.
  EXPECT_EQ(lines[23], help + std::string(8, ' ') + "korvel v0.1.1");
  EXPECT_EQ(stringWidth(lines[23]), 80);
  // The separator is in the panel colour.
  EXPECT_EQ(splitLines(render(m))[1], Style().Foreground(BgPanel).Render(repeatText("─", 80)));
}

TEST_F(Frame, HelpParts) {
  EXPECT_EQ(renderHelp(m)[0], fmtHelp("←→", "col"));
  EXPECT_EQ(fmtHelp("q", "quit"),
            Style().Foreground(Accent).Render("q") + Style().Foreground(Dim).Render(":quit"));
  historyTab();
  auto parts = renderHelp(m);
  ASSERT_EQ(parts.size(), 12u);
  EXPECT_EQ(parts[3], fmtHelp("v", "read"));
  EXPECT_EQ(parts[4], fmtHelp("/", "find"));
  EXPECT_EQ(parts[6], fmtHelp("a", "keep"));
  EXPECT_EQ(parts[7], fmtHelp("d/D", "delete"));
  EXPECT_EQ(parts[10], fmtHelp("r/F5", "refresh"));
  // z only while there is a deletion to undo.
  m.history.deletion.last.emplace_back();
  parts = renderHelp(m);
  ASSERT_EQ(parts.size(), 13u);
  EXPECT_EQ(parts[8], fmtHelp("z", "undo"));
}

TEST_F(Frame, HistoryHelpLineAtNarrowAndWideTerminals) {
  historyTab();
  const std::string help =
      " ↑↓:sel  ←→:panel  Enter:resume  v:read  /:find  f:star  a:keep  d/D:delete  n:new  "
      "1:workspace  r/F5:refresh  q:quit";
  EXPECT_EQ(stringWidth(help), 117);
  struct Case {
    int width;
    // The help and version need 117 + 13 = 130 cells, and the padding is whatever the width leaves
    // over. At 131 that is 1 and at 137 it is 7. When nothing is left, as at 130 or 80, two spaces
    // are used and the line runs past the width instead of being cut.
    std::string pad;
  } cases[] = {{80, "  "}, {130, "  "}, {131, " "}, {137, std::string(7, ' ')}};
  for (const auto& c : cases) {
    m.width = c.width;
    auto lines = plainLines(render(m));
    EXPECT_EQ(lines.back(), help + c.pad + "korvel v0.1.1") << c.width;
  }
}

// While a summary queue exists the history help line has the pause key
// before "q" (its text says what the key will do), under the same width rule.
TEST_F(Frame, HistoryHelpLineWithASummaryQueue) {
  historyTab();
  const std::string head =
      " ↑↓:sel  ←→:panel  Enter:resume  v:read  /:find  f:star  a:keep  d/D:delete  n:new  1:workspace  "
      "r/F5:refresh";
  // The head is 109 cells wide. Pause and quit add 17, so at width 140 the padding is 140 - 126 -
  // 13 = 1; resume is one cell longer, giving 147 - 127 - 13 = 7. The rows also show that the key
  // appears for a running summary with none left, and for a paused queue with nothing running.
  struct Case {
    bool running, paused;
    std::int64_t left;
    int width;
    std::string help, pad;
  } cases[] = {
      {false, false, 0, 140, head + "  q:quit", std::string(10, ' ')},
      {true, false, 0, 80, head + "  p:pause  q:quit", "  "},
      {true, false, 5, 140, head + "  p:pause  q:quit", " "},
      {true, true, 5, 147, head + "  p:resume  q:quit", std::string(7, ' ')},
      {false, true, 5, 80, head + "  p:resume  q:quit", "  "},
  };
  for (const auto& c : cases) {
    m.summaries.running = c.running;
    m.summaries.paused = c.paused;
    m.summaries.left = c.left;
    m.width = c.width;
    auto lines = plainLines(render(m));
    EXPECT_EQ(lines.back(), c.help + c.pad + "korvel v0.1.1") << c.width;
  }
}

TEST_F(Frame, StatusLineOrderWithBackgroundWork) {
  historyTab();
  m.launched = StatusMessage::done("refreshed: 3 projects, 2,000 sessions");
  m.summaries.running = true;
  m.summaries.done = 12;
  // The total shown is 2,000, one more than 12 + 1987, which fits the summary in progress being
  // counted in neither number.
  m.summaries.left = 1987;
  m.update.Available = true;
  m.update.NewVersion = "0.2.0";
  auto lines = plainLines(render(m));
  EXPECT_EQ(lines[lines.size() - 2],
            " ✓ refreshed: 3 projects, 2,000 sessions 摘要 12/2,000 v0.2.0 available [u]update");
  // With the message cleared, the scan progress takes the first place on the line, and the summary
  // count and update notice keep their order behind it.
  m.launched.clear();
  m.history.Scanning = true;
  m.scanStatus = {1, true, 4312, 9509};
  m.summaries.paused = true;
  lines = plainLines(render(m));
  EXPECT_EQ(lines[lines.size() - 2],
            " scanning 4,312 / 9,509 摘要 12/2,000 paused v0.2.0 available [u]update");
}

TEST_F(Frame, NumberPromptAndLaunchMessage) {
  m.inputBuf = "8";
  m.launched = StatusMessage::done("CC @ab");
  std::string frame = render(m);
  auto lines = plainLines(frame);
  EXPECT_EQ(lines[lines.size() - 2], " ▶ num:8 → 8 cd [Enter]go [Esc]cancel ✓ CC @ab");
  // The prompt and the message are rendered as two adjacent pieces with different styles. The
  // space between them belongs to the message, so moving it into the prompt would break this match
  // even though the plain text stayed the same.
  EXPECT_NE(frame.find(InputStyle.Render(" ▶ num:8 → 8 cd [Enter]go [Esc]cancel") +
                       Style().Foreground(Accent).Render(" ✓ CC @ab")),
            std::string::npos);
  // Drawing does not use the message up: only the next key press removes it.
  EXPECT_EQ(m.launched.text, "CC @ab");
  lines = plainLines(render(m));
  EXPECT_EQ(lines[lines.size() - 2], " ▶ num:8 → 8 cd [Enter]go [Esc]cancel ✓ CC @ab");
}

// A failure is marked as one, in the colour of the other failures.
TEST_F(Frame, FailureMessage) {
  historyTab();
  m.launched = StatusMessage::failed("summary failed: claude: exit status 2");
  const std::string frame = render(m);
  auto lines = plainLines(frame);
  EXPECT_EQ(lines[lines.size() - 2], " ✗ summary failed: claude: exit status 2");
  // The leading space and the mark are inside the same red, bold run as the text, so the whole
  // message has to be rendered in one call.
  EXPECT_NE(frame.find(Style().Foreground(Red).Bold().Render(" ✗ summary failed: claude: exit status 2")),
            std::string::npos);
}

TEST_F(Frame, UpdateStatusPieces) {
  // Renders again on every call, so each check sees the model as it is at that moment. It keeps
  // the escape sequences, which lets the later checks compare colours.
  auto status = [&] {
    auto lines = splitLines(render(m));
    return lines[lines.size() - 2];
  };
  m.update.Available = true;
  m.update.NewVersion = "0.2.0";
  m.inputBuf = "9";
  EXPECT_EQ(stripAnsi(status()),
            " ▶ num:9 (no such workspace) [Enter]go [Esc]cancel v0.2.0 available [u]update");
  EXPECT_NE(status().find(Style().Bold().Foreground(Warning).Render(" v0.2.0 available [u]update")),
            std::string::npos);
  // An empty buffer removes the prompt, so the checks below can compare the entire status line
  // with the update piece alone.
  m.inputBuf.clear();

  // The flags pile up from here on and none is reset, so each step proves a precedence: updating
  // hides the available notice, an error hides updating, and done hides them all.
  m.update.Updating = true;
  EXPECT_EQ(status(), Style().Foreground(Warning).Render(" updating..."));
  m.update.Error = Error("checksum mismatch");
  EXPECT_EQ(status(), Style().Foreground(Red).Render(" update failed: checksum mismatch"));
  m.update.Done = true;  // wins over the error
  EXPECT_EQ(status(),
            Style().Bold().Foreground(Success).Render(" updated to v0.2.0, restart to apply"));
}

TEST_F(Frame, ConfigHintWhenThereIsNoConfiguration) {
  korvel::testing::TempHome home;
  EXPECT_EQ(ConfigHint(), "");
  EXPECT_EQ(plainLines(render(m)).back().find(" ←→:col"), 0u);  // help is the last line

  // Setting the flag is enough to bring up the hint; no reload of the configuration is needed
  // between this and the next call.
  workspace::NoConfig = true;
  // The path as the platform writes it: Windows joins with backslashes.
  const std::string file = workspace::isWindows ? "\\.korvel\\config.yaml" : "/.korvel/config.yaml";
  const std::string text =
      " ⚠ 未找到配置文件，请创建: " + home.path() + file + " (参考 config.example.yaml)";
  EXPECT_EQ(ConfigHint(), Style().Bold().Foreground(Warning).Render(text));
  std::string frame = render(m);
  // Above the status line: the help line stays the last.
  const auto lines = splitLines(frame);
  EXPECT_EQ(lines[lines.size() - 3], ConfigHint());
  EXPECT_NE(frame.back(), '\n');
  // The hint adds a row, yet the frame still has 24, so the space has to come out of the rest of
  // the layout. A taller frame would not fit the terminal.
  EXPECT_EQ(plainLines(frame).size(), 24u);
}

// A file at ~/.korvel/config.yaml that cannot be used is named, with what is
// wrong and where; the hint replaces the one for a missing file.
TEST_F(Frame, ConfigHintNamesAnInvalidFile) {
  const std::string shown =
      workspace::isWindows ? "~\\.korvel\\config.yaml" : "~/.korvel/config.yaml";
  struct {
    const char* name;
    const char* content;
    const char* why;
  } cases[] = {
      {"base not an integer", "groups:\n  - label: CORE\n    base: ten\n",
       "line 3, column 11: base must be an integer"},
      {"base a fraction", "groups:\n  - {label: CORE, base: 1.5}\n",
       "line 2, column 25: base must be an integer"},
      {"a list for a string", "groups:\n  - items:\n      - title: api\n        deploy: [a, b]\n",
       "line 4, column 17: deploy must be a string"},
      {"a mapping for a list", "groups:\n  - items: {title: api}\n",
       "line 2, column 12: items must be a list"},
      {"bad YAML", "groups:\n  - label: CORE\n    base: [1, 2\n",
       "line 4, column 1: end of sequence flow not found"},
      {"bad indentation", "groups:\n  - label: CORE\n   desc: x\n",
       "line 3, column 4: end of sequence not found"},
      {"top level a list", "- CORE\n- TOOLS\n",
       "line 1, column 1: the top level must be a mapping"},
      {"groups a mapping", "groups:\n  label: CORE\n", "line 2, column 3: groups must be a list"},
      {"a group that is a word", "groups: [CORE]\n",
       "line 1, column 10: a group must be a mapping"},
      {"an item that is a word", "groups:\n  - items: [api]\n",
       "line 2, column 13: an item must be a mapping"},
  };
  for (const auto& c : cases) {
    // A new home for each case keeps one case's file from reaching the next. The file must be
    // written before InitData runs, because the hint reports what that load found.
    korvel::testing::TempHome home;
    korvel::testing::writeFile(home.at(".korvel/config.yaml"), c.content);
    workspace::InitData();
    const std::string text = " ⚠ 配置文件无效: " + shown + ": " + c.why;
    EXPECT_EQ(ConfigHint(), Style().Bold().Foreground(Warning).Render(text)) << c.name;
    const auto lines = plainLines(render(m));
    EXPECT_EQ(lines[lines.size() - 3], text) << c.name;
  }
}

TEST_F(Frame, FullHistoryFrameFillsTheTerminal) {
  historyTab();
  auto p = std::make_shared<history::ProjectDir>();
  p->Dir = "/w/x";
  p->DirShort = "x";
  // Forty sessions are more than the body can hold at either size, so the list must be clipped for
  // the row count to come out right.
  for (int i = 0; i < 40; ++i) {
    auto s = std::make_shared<history::Session>();
    s->ID = "s" + std::to_string(i);
    s->FirstMsg = "t";
    p->Sessions.push_back(s);
  }
  m.history.Projects = {p};
  m.history.Loaded = true;
  // The same model is drawn at both sizes. The frame must have exactly as many rows as the
  // terminal, neither growing with the list nor falling short.
  for (auto [w, h] : {std::pair{80, 24}, std::pair{120, 40}}) {
    m.width = w;
    m.height = h;
    EXPECT_EQ(static_cast<int>(plainLines(render(m)).size()), h) << w << "x" << h;
  }
}

}  // namespace
}  // namespace korvel::app
