// Texts of every width in a real terminal: a session whose first message
// holds emoji, combining accents, CJK text, a joined emoji sequence, an
// emoji variation selector and a terminal sequence. Wherever the text shows
// (wrapped in the session list, cut in the detail panel), every panel
// border stays in its column on every row, as tmux itself places the cells.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "support/tmux.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

// As JSON text: 😀 ✅ 👍, "café" and "é" with a combining acute accent (one
// with two), CJK, 👨‍👩‍👧 joined by U+200D, ❤ with U+FE0F, and bold on/off.
constexpr const char* kTitleJson =
    "修复😀登录✅ cafe\\u0301 终端👍 e\\u0301\\u0301 日本語テキスト "
    "\\u001b[1m粗体\\u001b[22m 👨\\u200d👩\\u200d👧 ❤\\ufe0f end";
// What of it the screen shows first: the sequence gone, the rest in place.
const std::string kShownStart = "修复😀登录✅ cafe\u0301 终端👍";

std::string sessionFile(const std::string& id, const std::string& cwd, const std::string& day,
                        const std::string& textJson) {
  const std::string head =
      R"({"cwd":")" + cwd + R"(","sessionId":")" + id + R"(","timestamp":"2026-03-)" + day;
  return R"({"type":"user",)" + head.substr(1) +
         R"(T10:00:00Z","message":{"role":"user","content":")" + textJson + "\"}}\n" +
         R"({"type":"assistant",)" + head.substr(1) +
         R"(T10:05:00Z","message":{"role":"assistant","content":[{"type":"text","text":"ok"}]}})" +
         "\n";
}

// The columns (in cells, as tmux counts them) at which `glyph` begins in
// `row`.
std::vector<int> columnsOf(TmuxSession& t, const std::string& row, const std::string& glyph) {
  std::vector<std::string> prefixes;
  for (std::size_t at = row.find(glyph); at != std::string::npos; at = row.find(glyph, at + 1)) {
    prefixes.push_back(row.substr(0, at));
  }
  if (prefixes.empty()) return {};
  std::vector<std::string> args;
  std::string format;
  for (std::size_t k = 0; k < prefixes.size(); ++k) {
    const std::string opt = "@korvel_prefix" + std::to_string(k);
    args.insert(args.end(), {"set-option", "-g", opt, prefixes[k], ";"});
    format += (k ? " #{w:" : "#{w:") + opt + "}";
  }
  args.insert(args.end(), {"display-message", "-p", format});
  const std::string out = t.tmux(args);
  std::vector<int> cols;
  std::size_t pos = 0;
  while (pos < out.size() && cols.size() < prefixes.size()) {
    std::size_t used = 0;
    cols.push_back(std::stoi(out.substr(pos), &used));
    pos += used;
  }
  return cols;
}

std::vector<std::string> rowsOf(const std::string& screen) {
  std::vector<std::string> rows;
  std::size_t at = 0;
  for (std::size_t nl; (nl = screen.find('\n', at)) != std::string::npos; at = nl + 1) {
    rows.push_back(screen.substr(at, nl - at));
  }
  rows.push_back(screen.substr(at));
  return rows;
}

struct Size {
  int width, height;
};

class WideText : public ::testing::TestWithParam<Size> {};

TEST_P(WideText, PanelBordersStayInTheirColumns) {
  const Size size = GetParam();
  TempHome home;
  const std::string dir = home.at("work/app");
  fs::create_directories(dir);
  const std::string store = home.at(".claude/projects/-work-app/");
  writeFile(store + "w1.jsonl", sessionFile("w1", dir, "02", kTitleJson));
  writeFile(store + "w0.jsonl", sessionFile("w0", dir, "01", "plain title"));
  // A `claude` that makes no summary, so the first message stays the title.
  const std::string bin = home.at("bin");
  fs::create_directories(bin);
  writeFile(bin + "/claude", "#!/bin/sh\nexit 1\n", 0755);
  PathPrepend path(bin);

  TmuxSession t(programInHome(KORVEL_EXE, home.path(), size.width, size.height));
  ASSERT_TRUE(t.ok()) << t.error();
  ASSERT_TRUE(t.waitFor("全部")) << t.capture();
  t.sendKeys({"r"});
  ASSERT_TRUE(t.waitFor("plain titl")) << t.capture();  // wrapped at 80 columns
  ASSERT_TRUE(t.waitFor("修复😀")) << t.capture();

  const std::string screen = t.capture();
  EXPECT_EQ(screen.find("[1m"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("[22m"), std::string::npos) << screen;
  if (size.width >= 120) {
    EXPECT_NE(screen.find(kShownStart), std::string::npos) << screen;
  }

  // The body: from the row of the panels' top borders to that of their
  // bottom borders. The top border row holds no text, so its corners give
  // the columns; every row between has its "│" there and nowhere else.
  const auto rows = rowsOf(screen);
  std::size_t top = 0;
  while (top < rows.size() && rows[top].find("╭") == std::string::npos) ++top;
  ASSERT_LT(top, rows.size()) << screen;
  std::size_t bottom = top + 1;
  while (bottom < rows.size() && rows[bottom].find("╰") == std::string::npos) ++bottom;
  ASSERT_LT(bottom, rows.size()) << screen;

  std::vector<int> want;
  auto left = columnsOf(t, rows[top], "╭");
  auto right = columnsOf(t, rows[top], "╮");
  ASSERT_EQ(left.size(), 3u) << rows[top];
  ASSERT_EQ(right.size(), 3u) << rows[top];
  for (std::size_t k = 0; k < 3; ++k) want.insert(want.end(), {left[k], right[k]});
  EXPECT_EQ(want.back(), size.width - 7) << "the body is 6 cells narrower than the terminal";
  EXPECT_EQ(columnsOf(t, rows[bottom], "╯"), right);

  bool sawEmoji = false;
  for (std::size_t r = top + 1; r < bottom; ++r) {
    EXPECT_EQ(columnsOf(t, rows[r], "│"), want) << "row " << r << ": " << rows[r] << "\n" << screen;
    if (rows[r].find("😀") != std::string::npos) sawEmoji = true;
  }
  EXPECT_TRUE(sawEmoji) << screen;

  t.sendKeys({"q"});
  EXPECT_EQ(t.waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WideText, ::testing::Values(Size{80, 24}, Size{120, 40}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace korvel::testing
