#include "platform/clock.h"

#include <gtest/gtest.h>

namespace korvel::platform {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Whatever the machine's zone, the local civil time minus its offset is the
// instant that was asked for, and the offset is a plausible one.
TEST(LocalTime, CivilTimeMinusOffsetIsTheInstant) {
  const std::int64_t times[] = {
      0,           // 1970-01-01
      951782400,   // 2000-02-29, a leap day
      1136073599,  // 2005-12-31 23:59:59
      1247443200,  // 2009-07-13, summer in the north
      1515974400,  // 2018-01-15, summer in the south (DST rules changed since in places)
      1710054000,  // 2024-03-10 07:00 UTC, around a DST switch
      1730000000,  // 2024-10-27
  };
  for (std::int64_t t : times) {
    CivilTime c = localTime(t);
    EXPECT_GE(c.offsetSeconds, -14 * 3600) << t;
    EXPECT_LE(c.offsetSeconds, 14 * 3600) << t;
    EXPECT_EQ(c.offsetSeconds % 60, 0) << t;
    ASSERT_GE(c.month, 1) << t;
    const std::int64_t local =
        daysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) *
            86400 +
        c.hour * 3600 + c.minute * 60 + c.second;
    EXPECT_EQ(local - c.offsetSeconds, t) << t;
  }
}

TEST(LocalTime, NowIsAfter2024AndNanosecondsInRange) {
  std::int64_t sec = 0;
  std::int32_t nsec = -1;
  nowUnix(sec, nsec);
  EXPECT_GT(sec, 1704067200);  // 2024-01-01
  EXPECT_GE(nsec, 0);
  EXPECT_LT(nsec, 1000000000);
}

}  // namespace
}  // namespace korvel::platform
