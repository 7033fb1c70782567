// The configuration file as the user meets it: the example that comes with
// korvel, and what is said about a file that is there but cannot be used.
#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/paths.h"
#include "support/temp_home.h"
#include "workspace/workspace.h"

namespace korvel::workspace {
namespace {

using testing::TempHome;
using testing::writeFile;

// The source tree; a cross build names it by its Linux path, which Wine
// shows under drive Z:.
std::string sourceFile(const std::string& rel) {
  const std::string dir = KORVEL_SOURCE_DIR;
  return (isWindows && dir.starts_with('/') ? "Z:" + dir : dir) + "/" + rel;
}

TEST(ConfigFile, TheShippedExampleGivesItsCatalogue) {
  TempHome home;
  const std::string example = testing::readFile(sourceFile("config.example.yaml"));
  ASSERT_NE(example, "");
  writeFile(home.at(".korvel/config.yaml"), example);
  InitData();
  EXPECT_FALSE(NoConfig);
  EXPECT_EQ(ConfigProblem, "");
  ASSERT_EQ(Groups.size(), 2u);
  EXPECT_EQ(Groups[0].Label, "CORE");
  EXPECT_EQ(Groups[0].Desc, "day-to-day projects");
  EXPECT_EQ(Groups[1].Label, "TOOLS");
  EXPECT_EQ(Groups[1].Desc, "small utilities");
  struct {
    std::int64_t n;
    const char *title, *group, *deploy;
    std::string dir;
  } want[] = {
      {1, "api", "CORE", "k8s prod", home.path() + "/src/api"},
      {2, "web", "CORE", "CDN", home.path() + "/src/web"},
      {3, "infra", "CORE", "-", home.path() + "/src/infra"},
      {10, "dotfiles", "TOOLS", "", home.path() + "/dotfiles"},
      {11, "scratch", "TOOLS", "", "/tmp"},
  };
  ASSERT_EQ(AllWorkspaces.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const Workspace& w = AllWorkspaces[i];
    EXPECT_EQ(w.Index, static_cast<std::int64_t>(i));
    EXPECT_EQ(w.N, want[i].n) << i;
    EXPECT_EQ(w.Title, want[i].title) << i;
    EXPECT_EQ(w.Group, want[i].group) << i;
    EXPECT_EQ(w.Deploy, want[i].deploy) << i;
    EXPECT_EQ(w.Dir, want[i].dir) << i;
  }
  EXPECT_EQ(AllWorkspaces[0].Tech, "Go, PostgreSQL");
  EXPECT_EQ(AllWorkspaces[1].Prompt, "customer web front end");
  EXPECT_EQ(FindByNumber(11)->Title, "scratch");
  // The summaries settings it shows are the defaults.
  EXPECT_TRUE(Summaries.Background);
  EXPECT_FALSE(Summaries.MaxAgeDays);
  EXPECT_EQ(Summaries.Model, "");
}

TEST(ConfigFile, TildePathShowsTheHomeAsTilde) {
  TempHome home;
  const char sep = platform::pathSeparator();
  struct {
    std::string in, want;
  } cases[] = {
      {home.path(), "~"},
      {home.path() + sep + "a" + sep + "b", std::string("~") + sep + "a" + sep + "b"},
      {home.path() + "x" + sep + "a", home.path() + "x" + sep + "a"},  // a sibling, not inside
      {"/elsewhere/config.yaml", "/elsewhere/config.yaml"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(config::tildePath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace korvel::workspace
