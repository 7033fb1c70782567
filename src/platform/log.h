#pragma once
// korvel's log: single lines on standard error, "YYYY/MM/DD HH:MM:SS <text>"
// in local time. While the terminal runtime holds the screen and standard
// error is that terminal, lines are held and written once it is restored.
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korvel::platform {

void logLine(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Held mode: lines are queued instead of written. `setLogHold(false)` writes
// the queued lines in order.
void setLogHold(bool hold);

// "YYYY/MM/DD HH:MM:SS " for the given Unix time, in local time.
std::string logPrefix(long long unixSeconds);

}  // namespace korvel::platform
