/*
 * Checks how the days claude keeps its sessions are read from settings.json, and how they become
 * the time, in seconds, at which a session is deleted. A missing setting gives 30 days silently;
 * an unusable one gives 30 days and a problem text.
 */
#include "history/retention.h"

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "support/temp_home.h"

namespace korvel::history {
namespace {

using korvel::testing::TempHome;

TEST(Retention, CleanupPeriodDaysFromClaudesSettings) {
  struct Case {
    const char* name;
    const char* settings;  // nullptr: no settings.json
    std::int64_t days;
    const char* problem;  // a part of it; "" for none
  } cases[] = {
      {"no settings file", nullptr, 30, ""},
      {"not set", R"({"model":"opus"})", 30, ""},
      {"set", R"({"cleanupPeriodDays": 99})", 99, ""},
      {"zero", R"({"cleanupPeriodDays": 0})", 0, ""},
      {"negative", R"({"cleanupPeriodDays": -5})", 30, "not a whole number of days: -5"},
      {"a fraction", R"({"cleanupPeriodDays": 1.5})", 30, "not a whole number of days: 1.5"},
      {"a string", R"({"cleanupPeriodDays": "90"})", 30, "not a whole number of days: \"90\""},
      {"not JSON", "{cleanupPeriodDays: 90", 30, "not a JSON object"},
      {"an array", "[]", 30, "not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::string dir = home.at(".claude");
    // With nullptr no file is written, which differs from a file lacking the setting, though both
    // give the default.
    if (c.settings) korvel::testing::writeFile(platform::joinPath(dir, "settings.json"), c.settings);
    const Retention r = readRetention(dir);
    EXPECT_EQ(r.days, c.days);
    if (*c.problem) {
      EXPECT_NE(r.problem.find(c.problem), std::string::npos) << r.problem;
    } else {
      EXPECT_EQ(r.problem, "");
    }
  }
}

TEST(Retention, DeletedAtFromTheFilesTimeElseTheLastActivity) {
  Session s;
  s.EndTime.sec = 1000;
  Retention r;
  r.days = 2;
  // With no file time set, the last activity counts: 1000 + 172800 = 173800.
  EXPECT_EQ(claudeDeletesAt(s, r), 1000 + 2 * 86400);
  // Once set, the file's time wins over EndTime, giving 177800.
  s.ModTime.sec = 5000;
  EXPECT_EQ(claudeDeletesAt(s, r), 5000 + 2 * 86400);
}

}  // namespace
}  // namespace korvel::history
