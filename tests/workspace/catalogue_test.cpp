#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "platform/paths.h"
#include "support/temp_home.h"
#include "workspace/workspace.h"

namespace korvel::workspace {
namespace {

using testing::TempHome;
using testing::writeFile;

const char* kTwoGroups = R"(groups:
  - label: work
    desc: day job
    base: 1
    items:
      - {title: api, prompt: the api, tech: go, deploy: k8s, dir: ~/src/app}
      - {title: web, dir: /srv/web}
      - {prompt: untitled}
  - label: tools
    base: 10
    items:
      - {title: t1, dir: "~"}
      - {title: t2, dir: ~x}
)";

std::string besideExe() {
  return platform::joinPath(platform::dirName(*platform::executablePath()), "config.yaml");
}

// Removes a config.yaml written beside the test executable.
struct ExeConfig {
  explicit ExeConfig(const std::string& content) { writeFile(besideExe(), content); }
  ~ExeConfig() { std::filesystem::remove(besideExe()); }
};

TEST(Catalogue, NumbersWorkspacesFromTheirGroupBase) {
  TempHome home;
  writeFile(home.at(".korvel/config.yaml"), kTwoGroups);
  InitData();
  EXPECT_FALSE(NoConfig);
  ASSERT_EQ(Groups.size(), 2u);
  EXPECT_EQ(Groups[0].Label, "work");
  EXPECT_EQ(Groups[0].Desc, "day job");
  ASSERT_EQ(AllWorkspaces.size(), 5u);
  std::int64_t wantN[] = {1, 2, 3, 10, 11};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(AllWorkspaces[i].Index, static_cast<std::int64_t>(i));
    EXPECT_EQ(AllWorkspaces[i].N, wantN[i]);
  }
  EXPECT_EQ(AllWorkspaces[0].Dir, home.path() + "/src/app");
  EXPECT_EQ(AllWorkspaces[0].Tech, "go");
  EXPECT_EQ(AllWorkspaces[1].Dir, "/srv/web");
  EXPECT_EQ(AllWorkspaces[2].Title, "");  // no title: still listed and numbered
  EXPECT_EQ(AllWorkspaces[3].Dir, home.path());
  EXPECT_EQ(AllWorkspaces[4].Dir, home.path() + "x");
  EXPECT_EQ(AllWorkspaces[4].Group, "tools");
  EXPECT_EQ(WorkspacesByGroup("tools").size(), 2u);
  EXPECT_TRUE(WorkspacesByGroup("TOOLS").empty());
  ASSERT_TRUE(FindByNumber(11));
  EXPECT_EQ(FindByNumber(11)->Title, "t2");
  EXPECT_FALSE(FindByNumber(4));
}

TEST(Catalogue, OverlappingNumbersAndSharedLabels) {
  TempHome home;
  writeFile(home.at(".korvel/config.yaml"), R"(groups:
  - label: a
    items: [{title: a0}, {title: a1}]
  - label: a
    items: [{title: b0}]
)");
  InitData();
  EXPECT_EQ(AllWorkspaces[0].N, 0);  // no base: 0, 1, ...
  EXPECT_EQ(AllWorkspaces[1].N, 1);
  EXPECT_EQ(FindByNumber(0)->Title, "b0");  // the later one wins the number
  auto a = WorkspacesByGroup("a");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[2].Title, "b0");
}

// The two places, their order and the fallbacks share the file beside the
// test executable, so they run as one sequence.
TEST(Catalogue, PlacesAreTriedInOrder) {
  {
    TempHome home;  // nothing anywhere: the default catalogue
    InitData();
    EXPECT_TRUE(NoConfig);
    EXPECT_EQ(ConfigProblem, "");  // missing is not invalid
    ASSERT_EQ(AllWorkspaces.size(), 1u);
    EXPECT_EQ(AllWorkspaces[0].Title, "home");
    EXPECT_EQ(AllWorkspaces[0].N, 0);
    EXPECT_EQ(AllWorkspaces[0].Group, "HOME");
    EXPECT_EQ(AllWorkspaces[0].Dir, home.path());
    EXPECT_EQ(AllWorkspaces[0].Prompt, "用户主目录");
    ASSERT_EQ(Groups.size(), 1u);
    EXPECT_EQ(Groups[0].Desc, "默认");
    EXPECT_EQ(FindByNumber(0)->Title, "home");
  }
  ExeConfig beside("groups: [{label: exe, items: [{title: fromexe}]}]\n");
  {
    TempHome home;  // a valid home file wins over the one beside the executable
    writeFile(home.at(".korvel/config.yaml"),
              "groups: [{label: home, items: [{title: fromhome}]}]\n");
    InitData();
    EXPECT_FALSE(NoConfig);
    EXPECT_EQ(AllWorkspaces.at(0).Title, "fromhome");
  }
  struct {
    const char* name;
    const char* content;
  } invalid[] = {
      {"non-integer base", "groups: [{label: x, base: abc, items: [{title: t}]}]\n"},
      {"fractional base", "groups: [{label: x, base: 1.5}]\n"},
      {"items not a sequence", "groups: [{label: x, items: {title: t}}]\n"},
      {"title not a string", "groups: [{label: x, items: [{title: [1, 2]}]}]\n"},
      {"not yaml", "groups: [unclosed\n"},
      {"top level a list", "- a\n- b\n"},
  };
  const std::string homeShown = isWindows ? "~\\.korvel\\config.yaml: " : "~/.korvel/config.yaml: ";
  for (const auto& c : invalid) {
    TempHome home;  // an invalid home file: the one beside the executable is
                    // used, and the user is told what was wrong with theirs
    writeFile(home.at(".korvel/config.yaml"), c.content);
    InitData();
    EXPECT_FALSE(NoConfig) << c.name;
    EXPECT_EQ(AllWorkspaces.at(0).Title, "fromexe") << c.name;
    EXPECT_EQ(ConfigProblem.rfind(homeShown, 0), 0u) << c.name << ": " << ConfigProblem;
  }
  // The blocks below replace and then remove the file beside the executable.
  {
    TempHome home;  // both invalid: the first one tried is named
    writeFile(home.at(".korvel/config.yaml"), "groups:\n  - label: x\n    base: ten\n");
    ExeConfig badBeside("- not a catalogue\n");
    InitData();
    EXPECT_TRUE(NoConfig);
    EXPECT_EQ(ConfigProblem, homeShown + "line 3, column 11: base must be an integer");
  }
  {
    TempHome home;  // none at home, an invalid one beside the executable
    ExeConfig badBeside("- not a catalogue\n");
    InitData();
    EXPECT_TRUE(NoConfig);
    EXPECT_EQ(ConfigProblem, besideExe() + ": line 1, column 1: the top level must be a mapping");
  }
#ifndef _WIN32  // the reason is the OS's own text; this is POSIX's
  {
    TempHome home;  // there, but not a file that can be read
    std::filesystem::create_directories(home.at(".korvel/config.yaml"));
    InitData();
    EXPECT_TRUE(NoConfig);
    EXPECT_EQ(ConfigProblem, homeShown + "cannot be read: Is a directory");
  }
#endif
  {
    TempHome home;  // a valid empty file: an empty catalogue, not the default
    writeFile(home.at(".korvel/config.yaml"), "");
    InitData();
    EXPECT_FALSE(NoConfig);
    EXPECT_EQ(ConfigProblem, "");
    EXPECT_TRUE(AllWorkspaces.empty());
    EXPECT_TRUE(Groups.empty());
  }
}

TEST(ExpandHome, ReplacesOnlyALeadingTilde) {
  TempHome home;
  struct {
    std::string in, want;
  } cases[] = {
      {"~", home.path()},        {"~/proj", home.path() + "/proj"},
      {"~x", home.path() + "x"}, {"D:\\work", "D:\\work"},
      {"/a/~b", "/a/~b"},        {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(config::expandHome(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace korvel::workspace
