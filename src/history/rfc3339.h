#pragma once
// RFC 3339 times as the session files and the session cache write them.
#include <string>
#include <string_view>

#include "history/session.h"
#include "platform/fs.h"

namespace korvel::history {

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". Seconds are
// required; a fraction of any length is kept to the nanosecond (digits past
// the ninth are dropped). The instant keeps the written offset. False, with
// `out` untouched, when the text is not such a time.
bool parseRFC3339(std::string_view s, Instant& out);

// The instant in its own offset ("Z" for offset 0), with the fraction's
// trailing zeros left out (no fraction when it is zero). The zero instant
// gives "0001-01-01T00:00:00Z".
std::string formatRFC3339(const Instant& t);

// True when formatRFC3339 gives a four-digit year (years 0 to 9999), the
// only ones parseRFC3339 reads back.
bool formattable(const Instant& t);

// A file modification time as an instant in the local offset of that time.
Instant instantFromFileTime(const platform::FileTime& t);

}  // namespace korvel::history
