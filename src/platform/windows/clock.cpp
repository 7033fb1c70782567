#include "platform/clock.h"

#include <windows.h>

namespace korvel::platform {
namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;         // FILETIME ticks are 100 ns
constexpr std::int64_t kEpochDiffSeconds = 11644473600LL;  // 1601-01-01 to 1970-01-01

std::int64_t ticksOf(const FILETIME& ft) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                   ft.dwLowDateTime);
}

// `utc` as local time by the local zone's rules for `year`.
bool toLocal(WORD year, const SYSTEMTIME& utc, SYSTEMTIME& local) {
  TIME_ZONE_INFORMATION zone{};
  if (::GetTimeZoneInformationForYear(year, nullptr, &zone))
    return ::SystemTimeToTzSpecificLocalTime(&zone, &utc, &local);
  return ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
}

}  // namespace

void nowUnix(std::int64_t& sec, std::int32_t& nsec) {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  const std::int64_t ticks = ticksOf(ft);
  sec = ticks / kTicksPerSecond - kEpochDiffSeconds;
  nsec = static_cast<std::int32_t>((ticks % kTicksPerSecond) * 100);
}

CivilTime localTime(std::int64_t unixSeconds) {
  CivilTime c;
  // FILETIME starts in 1601; SYSTEMTIME ends in 30827.
  if (unixSeconds < -kEpochDiffSeconds || unixSeconds > 900000000000LL) return c;
  const std::uint64_t ticks =
      static_cast<std::uint64_t>(unixSeconds + kEpochDiffSeconds) * kTicksPerSecond;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!::FileTimeToSystemTime(&ft, &utc)) return c;
  // The zone's rules of that year (dynamic DST), so that a time in the past
  // gets the offset that was in force then. (SystemTimeToTzSpecificLocalTimeEx
  // would do the same, but Wine lacks it.)
  if (!toLocal(utc.wYear, utc, local)) return c;
  // Near New Year the local year can differ from the UTC one.
  if (local.wYear != utc.wYear && !toLocal(local.wYear, utc, local)) return c;
  FILETIME localFt{};
  if (!::SystemTimeToFileTime(&local, &localFt)) return c;
  c.year = local.wYear;
  c.month = local.wMonth;
  c.day = local.wDay;
  c.hour = local.wHour;
  c.minute = local.wMinute;
  c.second = local.wSecond;
  c.offsetSeconds =
      static_cast<int>((ticksOf(localFt) - static_cast<std::int64_t>(ticks)) / kTicksPerSecond);
  return c;
}

}  // namespace korvel::platform
