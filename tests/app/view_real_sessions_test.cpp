// The history view over the real session files (fixtures/real-sessions):
// some of their first messages hold terminal sequences (claude's own
// "<local-command-stdout>" output, bold text and synchronised-output
// switches), which must show as their text alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "app/layout.h"
#include "app/render.h"
#include "history/scan.h"
#include "support/temp_home.h"
#include "view_fixture.h"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using namespace viewtest;

class RealSessionsView : public ::testing::Test {
 protected:
  RealSessionsView() : cat_({{"LAB", ""}}, {}), zone_("UTC") {
    const fs::path store = home_.at(".claude/projects/real");
    fs::create_directories(store);
    for (const auto& e :
         fs::directory_iterator(std::string(KORVEL_FIXTURES_DIR) + "/real-sessions")) {
      fs::copy_file(e.path(), store / e.path().filename());
    }
    m.history.Projects = history::scanProjects(home_.path()).projects;
    m.history.Loaded = true;
    m.history.FocusPanel = HistoryFocus::Sessions;
    m.tab = Tab::History;  // all sessions
  }

  std::size_t sessionCount() const {
    std::size_t n = 0;
    for (const auto& p : m.history.Projects) n += p->Sessions.size();
    return n;
  }

  korvel::testing::TempHome home_;
  Catalogue cat_;
  Zone zone_;
  Model m;
};

// What is left of a sequence whose ESC alone was taken out: "[1m", "[?2026h".
const std::regex kDebris(R"(\[[0-9;?]+[A-Za-z])");

TEST_F(RealSessionsView, TitlesShowWithoutPiecesOfSequences) {
  ASSERT_GT(sessionCount(), 10u);
  // One line per title: wide enough for the longest (80 code points + "...").
  auto rows = stripAll(sessColumnLines(m, 120, 200));
  // A title that is only a command's output gives way to the first message
  // with words; the output itself shows in the detail, cleaned the same way.
  for (std::size_t cur = 0; cur < sessionCount(); ++cur) {
    m.history.SessCursor = static_cast<std::int64_t>(cur);
    for (auto& line : stripAll(detailColumnLines(m, 120, 40))) rows.push_back(line);
  }
  bool sawModel = false, sawContext = false;
  for (const auto& row : rows) {
    EXPECT_FALSE(std::regex_search(row, kDebris)) << row;
    EXPECT_EQ(row.find('\x1b'), std::string::npos) << row;
    if (row.find(
            "<local-command-stdout>Set model to Default (Sonnet 4.5 · Smartest model for ...") !=
        std::string::npos) {
      sawModel = true;
    }
    // Sequences back to back, and a line feed between them (made a blank).
    if (row.find("<local-command-stdout> Context Usag...") != std::string::npos) sawContext = true;
  }
  EXPECT_TRUE(sawModel);
  EXPECT_TRUE(sawContext);
}

TEST_F(RealSessionsView, EveryFrameKeepsItsWidth) {
  struct Size {
    int width, height, bodyW;
  } sizes[] = {{80, 24, 74}, {120, 40, 114}};
  for (const auto& size : sizes) {
    m.width = size.width;
    m.height = size.height;
    for (std::size_t cur = 0; cur < sessionCount(); ++cur) {
      m.history.SessCursor = static_cast<std::int64_t>(cur);
      for (const auto& line : plainLines(renderHistory(m))) {
        EXPECT_FALSE(std::regex_search(line, kDebris)) << line;
        EXPECT_EQ(stringWidth(line), size.bodyW) << size.width << " cursor " << cur << ": " << line;
      }
    }
  }
}

}  // namespace
}  // namespace korvel::app
