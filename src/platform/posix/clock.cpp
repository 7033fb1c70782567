/*
 * Reads the system's wall clock and breaks Unix seconds into local calendar fields.
 */
#include "platform/clock.h"

#include <time.h>

namespace korvel::platform {

void nowUnix(std::int64_t& sec, std::int32_t& nsec) {
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  sec = ts.tv_sec;
  nsec = static_cast<std::int32_t>(ts.tv_nsec);
}

CivilTime localTime(std::int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm{};
  CivilTime c;
  // A failed conversion yields a default CivilTime.
  if (::localtime_r(&t, &tm) == nullptr) return c;
  // struct tm counts years from 1900 and months from 0: March 2024 arrives as 124 and 2.
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.offsetSeconds = static_cast<int>(tm.tm_gmtoff);
  return c;
}

}  // namespace korvel::platform
