#pragma once
// Helpers of the end-to-end screen tests: expected screens written out as
// plain text, panel by panel, and a wait for a whole screen.
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/utf8.h"
#include "support/tmux.h"
#include "tui/width.h"

namespace korvel::testing::e2e {

// Terminal cells of a plain text, measured as korvel measures it.
inline int cells(std::string_view s) { return tui::stringWidth(s); }

inline std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// `s` followed by blanks up to `w` cells (never cut: the expected texts are
// written to fit).
inline std::string pad(std::string_view s, int w) {
  return std::string(s) + std::string(static_cast<std::size_t>(std::max(0, w - cells(s))), ' ');
}

// A bordered panel `width` cells wide: title, `rows` padded to `maxRows`.
inline std::vector<std::string> panel(std::string_view title, const std::vector<std::string>& rows,
                                      int width, int maxRows) {
  const int cw = width - 2;
  std::vector<std::string> out;
  out.push_back("╭" + repeat("─", cw) + "╮");
  out.push_back("│" + pad(title, cw) + "│");
  for (int i = 0; i < maxRows; ++i)
    out.push_back("│" + pad(i < static_cast<int>(rows.size()) ? rows[i] : "", cw) + "│");
  out.push_back("╰" + repeat("─", cw) + "╯");
  return out;
}

// Blocks side by side with one blank column between them.
inline std::vector<std::string> joinPanels(const std::vector<std::vector<std::string>>& blocks) {
  std::vector<std::string> out(blocks[0].size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += (b ? " " : "") + blocks[b][i];
  }
  return out;
}

// The screen as capture() gives it: lines joined, trailing blanks of each
// line and trailing empty lines cut.
inline std::string screenText(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    std::string t = l;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    out += t + "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string trimScreen(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Polls until the screen is `want`; the last capture either way.
inline std::string waitForScreen(TmuxSession& t, const std::string& want,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::string got;
  do {
    got = trimScreen(t.capture());
    if (got == want) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  return got;
}

}  // namespace korvel::testing::e2e
