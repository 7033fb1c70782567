#include <gtest/gtest.h>

#include <limits>

#include "update/update.h"

namespace korvel::update {
namespace {

TEST(ParseSemverPart, LeadingDigitsOnly) {
  struct Case {
    const char* part;
    long long value;
  };
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"10", 10},
      {"007", 7},
      {"1-rc2", 1},
      {"12ab", 12},
      {"v1", 0},
      {"beta", 0},
      {"", 0},
      {" 1", 0},
      {"-3", 0},
      {"٣", 0},  // only ASCII digits count
      {"9223372036854775807", std::numeric_limits<long long>::max()},
      // Too large for the type: stays at the largest value instead of wrapping.
      {"99999999999999999999", std::numeric_limits<long long>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSemverPart(c.part), c.value) << '"' << c.part << '"';
  }
}

TEST(SemverCompare, AgainstTheBuiltInVersion) {
  struct Case {
    const char* v2;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.2", true},    {"0.2", true},        {"0.1.1.1", true},   {"0.1.10", true},
      {"v0.2.0", true},   {"1", true},          {"0.1.2-rc1", true}, {"0.2.0-beta", true},
      {"0.1.1", false},   {"0.1.0", false},     {"0.0.9", false},    {"", false},
      {"v0.1.1", false},  {"0.1", false},       {"0.1.1.0", false},  {"0.1.01", false},
      {"garbage", false}, {"0.1.1-rc9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(semverCompare(kVersion, c.v2), c.newer) << '"' << c.v2 << '"';
  }
}

TEST(SemverCompare, PositionsAndDirection) {
  // The first differing position decides, whatever follows.
  EXPECT_TRUE(semverCompare("1.9.9", "2.0.0"));
  EXPECT_FALSE(semverCompare("2.0.0", "1.9.9"));
  EXPECT_FALSE(semverCompare("1.2", "1.1.99"));
  // Missing positions count as 0 on either side.
  EXPECT_FALSE(semverCompare("1.0.0.0", "1"));
  EXPECT_TRUE(semverCompare("1", "1.0.0.1"));
  EXPECT_FALSE(semverCompare("1.0.0.1", "1"));
  // Empty parts are worth 0.
  EXPECT_FALSE(semverCompare("", ""));
  EXPECT_TRUE(semverCompare("1..1", "1..2"));
  EXPECT_FALSE(semverCompare("1.", "1.0"));
}

}  // namespace
}  // namespace korvel::update
