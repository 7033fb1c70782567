// The `summaries` keys of the configuration file: their defaults, their
// values, and the values that make the file invalid.
#include <gtest/gtest.h>

#include "config/config.h"
#include "support/temp_home.h"
#include "workspace/workspace.h"

namespace korvel::workspace {
namespace {

using testing::TempHome;
using testing::writeFile;

// Each row is parsed into a fresh Config, and the three settings are compared together, so a row
// that sets one key also shows that the others keep their defaults.
TEST(SummarySettings, ValuesAndDefaults) {
  struct Case {
    const char* yaml;
    bool background;
    // Empty means that no age was given, which differs from 0, a value the parser refuses.
    std::optional<std::int64_t> maxAge;
    std::string model;
  };
  // The first four rows leave the settings out in different ways: no key, an empty file, a null
  // value and an empty mapping. The last row does the same for the single keys, where null means
  // the default and is no error. "off" reads as false, 1 is the lowest age accepted, and the
  // unknown key "other" is passed over, unlike an unknown key inside a price.
  const Case cases[] = {
      {"groups: []\n", true, std::nullopt, ""},
      {"", true, std::nullopt, ""},
      {"summaries:\n", true, std::nullopt, ""},
      {"summaries: {}\n", true, std::nullopt, ""},
      {"summaries:\n  background: false\n", false, std::nullopt, ""},
      {"summaries:\n  background: true\n  max_age_days: 30\n", true, 30, ""},
      {"summaries:\n  model: claude-haiku-4-5\n", true, std::nullopt, "claude-haiku-4-5"},
      {"summaries:\n  model: \"claude-sonnet-4-5[1m]\"\n", true, std::nullopt,
       "claude-sonnet-4-5[1m]"},
      {"summaries:\n  background: off\n  max_age_days: 1\n  model: opus\n  other: 3\n", false, 1,
       "opus"},
      {"summaries:\n  background:\n  max_age_days: ~\n  model:\n", true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    config::Config cfg;
    ASSERT_FALSE(config::parseConfig(c.yaml, cfg));
    EXPECT_EQ(cfg.Summaries.Background, c.background);
    // Both sides are optionals, so a parsed 0 would not pass for a missing value.
    EXPECT_EQ(cfg.Summaries.MaxAgeDays, c.maxAge);
    EXPECT_EQ(cfg.Summaries.Model, c.model);
  }
}

TEST(SummarySettings, WrongKindsMakeTheFileInvalid) {
  // The column is where the refused value starts: "  max_age_days: " takes 16 characters, so its
  // value is at 17. That key has two messages, one for values that are not integers (7.5) and one
  // for integers below 1 (0, -3). An explicit empty model is an error although a blank one means
  // the default. The value with leading dashes uses only characters the message lists and is still
  // refused, so the character set is not the whole rule.
  const std::pair<const char*, const char*> cases[] = {
      {"summaries: yes\n", "line 1, column 12: summaries must be a mapping"},
      {"summaries:\n  - background\n", "line 2, column 3: summaries must be a mapping"},
      {"summaries:\n  background: sometimes\n",
       "line 2, column 15: background must be true or false"},
      {"summaries:\n  background: [true]\n",
       "line 2, column 15: background must be true or false"},
      {"summaries:\n  max_age_days: 7.5\n", "line 2, column 17: max_age_days must be an integer"},
      {"summaries:\n  max_age_days: a week\n",
       "line 2, column 17: max_age_days must be an integer"},
      {"summaries:\n  max_age_days: 0\n",
       "line 2, column 17: max_age_days must be a whole number of days, at least 1"},
      {"summaries:\n  max_age_days: -3\n",
       "line 2, column 17: max_age_days must be a whole number of days, at least 1"},
      {"summaries:\n  model: [opus]\n", "line 2, column 10: model must be a string"},
      {"summaries:\n  model: {name: opus}\n", "line 2, column 10: model must be a string"},
      {"summaries:\n  model: \"\"\n",
       "line 2, column 10: model must be a model name (letters, digits and . - _ : / @ [ ])"},
      {"summaries:\n  model: --dangerously-skip-permissions\n",
       "line 2, column 10: model must be a model name (letters, digits and . - _ : / @ [ ])"},
      {"summaries:\n  model: opus & calc\n",
       "line 2, column 10: model must be a model name (letters, digits and . - _ : / @ [ ])"},
  };
  for (const auto& [yaml, want] : cases) {
    SCOPED_TRACE(yaml);
    config::Config cfg;
    Error err = config::parseConfig(yaml, cfg);
    // The message is compared only once an error is known to exist; a row that parses without one
    // ends the test, and the rows after it do not run.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), want);
  }
}

// Through the start of the program: the settings of the file in use, the
// defaults without one, and an invalid `summaries` named like any invalid file.
TEST(SummarySettings, InitDataKeepsTheSettingsOfTheFileInUse) {
  {
    // The braces end this home's lifetime before the next block creates its own.
    TempHome home;
    writeFile(home.at(".korvel/config.yaml"),
              "groups:\n  - label: A\nsummaries:\n  max_age_days: 14\n  model: haiku\n");
    // InitData reports through the globals ConfigProblem, NoConfig and Summaries, so the file has
    // to be in place before the call.
    InitData();
    EXPECT_EQ(ConfigProblem, "");
    // The file does not mention background, so this is the default beside two values that were
    // read.
    EXPECT_TRUE(Summaries.Background);
    EXPECT_EQ(Summaries.MaxAgeDays, 14);
    EXPECT_EQ(Summaries.Model, "haiku");
  }
  {
    TempHome home;
    writeFile(home.at(".korvel/config.yaml"), "summaries:\n  background: nope\n");
    InitData();
    // A file that exists but fails to parse counts as no configuration.
    EXPECT_TRUE(NoConfig);
    // Searched for rather than compared whole, so that text around the file name and the parser's
    // message does not matter.
    EXPECT_NE(ConfigProblem.find("config.yaml: line 2, column 15: background must be true or false"),
              std::string::npos)
        << ConfigProblem;
    EXPECT_TRUE(Summaries.Background) << "the defaults stand in";
    // The globals outlive the first block, which left 14 and "haiku" in them. This check and the
    // next fail if InitData keeps old settings when the file is invalid.
    EXPECT_FALSE(Summaries.MaxAgeDays);
    EXPECT_EQ(Summaries.Model, "");
  }
}

// The `keep` key beside it: whether starred sessions are kept unasked.
TEST(KeepSettings, ValuesDefaultsAndWrongKinds) {
  // Starred defaults to true, so only the two rows expecting false prove that the value is read.
  const std::pair<const char*, bool> good[] = {
      {"", true},
      {"keep:\n", true},
      {"keep:\n  starred: true\n", true},
      {"keep:\n  starred: false\n", false},
      {"keep:\n  starred: off\n  other: 1\n", false},
  };
  for (const auto& [yaml, starred] : good) {
    SCOPED_TRACE(yaml);
    config::Config cfg;
    ASSERT_FALSE(config::parseConfig(yaml, cfg));
    EXPECT_EQ(cfg.Keep.Starred, starred);
  }
  // Same position rule as for summaries: "keep: " takes 6 characters, so its value is at column 7,
  // and "  starred: " takes 11, which puts the value at 12.
  const std::pair<const char*, const char*> bad[] = {
      {"keep: starred\n", "line 1, column 7: keep must be a mapping"},
      {"keep:\n  starred: sometimes\n", "line 2, column 12: starred must be true or false"},
  };
  for (const auto& [yaml, why] : bad) {
    SCOPED_TRACE(yaml);
    config::Config cfg;
    const Error err = config::parseConfig(yaml, cfg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), why);
  }
}

}  // namespace
}  // namespace korvel::workspace
