/*
 * Converts between written times and instants held as Unix seconds, nanoseconds and a UTC offset.
 * Dates pass through a count of days since 1970-01-01, in both directions by integer arithmetic
 * alone. Parsing subtracts the offset to reach UTC seconds and formatting adds it back, so the
 * written local time survives the round trip.
 */
#include "history/rfc3339.h"

#include <cstdint>

#include "platform/clock.h"

namespace korvel::history {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: 1970-01-01 becomes year 1969, day
  // 306, and the final subtraction of 719468 brings it to 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil, by the same 400-year eras of 146097 days and years starting in March.
// Day 0 gives era 4, yoe 369, doy 306 and mp 10, which is 1970-01-01.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; the parser checks the month first.
unsigned daysIn(std::int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads `n` digits at `s[i]`; false when any is not a digit.
bool digits(std::string_view s, std::size_t i, std::size_t n, int& out) {
  if (i + n > s.size()) return false;
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Seconds of the civil time years 0..9999 can span, with any offset: beyond
// these the arithmetic below is not needed and not trusted.
constexpr std::int64_t kMinFormat = -62167219200 - 86400;  // before 0000-01-01
constexpr std::int64_t kMaxFormat = 253402300800 + 86400;  // after 9999-12-31

// Writes exactly two digits, so `v` must be below 100.
void put2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

bool parseRFC3339(std::string_view s, Instant& out) {
  int year, month, day, hour, minute, second;
  // The length test comes before any direct index into `s`; 20 is the seconds form plus at least a
  // "Z".
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysIn(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  std::size_t i = 19;
  std::int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    std::int32_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are still consumed but add nothing. ".5" gives 5 * 100000000
      // nanoseconds.
      if (i - start < 9) {
        nsec += (s[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return false;
  }
  if (i >= s.size()) return false;
  std::int32_t offset = 0;
  if (s[i] == 'Z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  // Trailing text is refused. `out` is written only below this point, so a failed parse leaves it
  // as it was.
  if (i != s.size()) return false;
  out.sec = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
            hour * 3600 + minute * 60 + second - offset;
  out.nsec = nsec;
  out.offset = offset;
  return true;
}

bool formattable(const Instant& t) {
  // Checked before the offset is added, so the sum can't overflow. The year is then judged in
  // local time, as it would be written.
  if (t.sec < kMinFormat || t.sec > kMaxFormat) return false;
  std::int64_t local = t.sec + t.offset;
  std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  return y >= 0 && y <= 9999;
}

std::string formatRFC3339(const Instant& t) {
  std::int64_t local = t.sec;
  if (local > kMinFormat && local < kMaxFormat) local += t.offset;
  // Rounds down for negative values too: -1 gives day -1, leaving second 86399 of that day,
  // 23:59:59.
  std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  std::int64_t secOfDay = local - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out;
  out.reserve(40);
  if (y < 0) {
    out += '-';
    y = -y;
  }
  std::string ys = std::to_string(y);
  if (ys.size() < 4) out.append(4 - ys.size(), '0');
  out += ys;
  out += '-';
  put2(out, m);
  out += '-';
  put2(out, d);
  out += 'T';
  put2(out, static_cast<unsigned>(secOfDay / 3600));
  out += ':';
  put2(out, static_cast<unsigned>(secOfDay / 60 % 60));
  out += ':';
  put2(out, static_cast<unsigned>(secOfDay % 60));
  // A value outside the nanosecond range is written without a fraction. A nonzero one keeps at
  // least one digit: 120000000 becomes ".12".
  if (t.nsec > 0 && t.nsec < 1000000000) {
    char frac[10];
    std::int32_t v = t.nsec;
    for (int k = 8; k >= 0; --k) {
      frac[k] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, static_cast<std::size_t>(len));
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    int off = t.offset;
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The remainder by 100 keeps the hours within put2's two digits.
    put2(out, static_cast<unsigned>(off / 3600 % 100));
    out += ':';
    put2(out, static_cast<unsigned>(off / 60 % 60));
  }
  return out;
}

Instant instantFromFileTime(const platform::FileTime& t) {
  Instant i;
  i.sec = t.sec;
  i.nsec = t.nsec;
  // The offset is looked up for the file's own time, not for now, so daylight saving follows that
  // date.
  i.offset = platform::localTime(t.sec).offsetSeconds;
  return i;
}

}  // namespace korvel::history
