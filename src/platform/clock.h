#pragma once
// Wall-clock time and the local time zone.
#include <cstdint>

namespace korvel::platform {

struct CivilTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int offsetSeconds = 0;  // east of UTC
};

// Current time as seconds and nanoseconds since the Unix epoch.
void nowUnix(std::int64_t& sec, std::int32_t& nsec);

// The local civil time for a Unix time, with the local zone's offset then.
CivilTime localTime(std::int64_t unixSeconds);

}  // namespace korvel::platform
