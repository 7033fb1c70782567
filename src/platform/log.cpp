/*
 * Stamps each message with local time, then writes it to standard error or, while a hold flag is
 * set, queues it; clearing the flag drains the queue in arrival order. One mutex covers flag,
 * queue and writes, so lines from several threads do not mix.
 */
#include "platform/log.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace korvel::platform {
namespace {

std::mutex gMu;
bool gHold = false;
std::vector<std::string> gHeld;

}  // namespace

std::string logPrefix(long long unixSeconds) {
  CivilTime c = localTime(unixSeconds);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

void logLine(std::string_view text) {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
  nowUnix(sec, nsec);
  std::string line = logPrefix(sec);
  line.append(text);
  // An empty text still gives a line, holding just the prefix.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(gMu);
  if (gHold) {
    gHeld.push_back(std::move(line));
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void setLogHold(bool hold) {
  std::lock_guard lock(gMu);
  gHold = hold;
  if (hold) return;
  for (const auto& line : gHeld) std::fwrite(line.data(), 1, line.size(), stderr);
  gHeld.clear();
  std::fflush(stderr);
}

}  // namespace korvel::platform
