#include "history/session.h"

#include "platform/utf8.h"

namespace korvel::history {
namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

std::string idPrefix(const std::string& id) { return id.substr(0, id.size() < 8 ? id.size() : 8); }

}  // namespace

std::string cleanText(std::string_view in) {
  std::string s(in);
  replaceAll(s, "\r\n", " ");
  replaceAll(s, "\n", " ");
  replaceAll(s, "\t", " ");
  while (s.find("  ") != std::string::npos) replaceAll(s, "  ", " ");
  return std::string(utf8::trimSpace(s));
}

std::string truncStr(std::string_view s, std::size_t maxRunes) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size() && count <= maxRunes) {
    utf8::decode(s, i);
    ++count;
  }
  if (count <= maxRunes) return std::string(s);
  std::string out;
  i = 0;
  for (std::size_t n = 0; n < maxRunes; ++n) utf8::append(out, utf8::decode(s, i));
  out += "...";
  return out;
}

std::string Session::DisplayTitle() const {
  if (!AISummary.empty()) return cleanText(AISummary);
  if (!FirstMsg.empty()) return cleanText(FirstMsg);
  if (!CustomTitle.empty()) return cleanText(CustomTitle);
  return cleanText(idPrefix(ID));
}

Instant Session::LastActivity() const {
  const Instant& last = EndTime.isZero() ? StartTime : EndTime;
  return ModTime.after(last) ? ModTime : last;
}

std::string Session::DisplaySummary() const {
  return cleanText(!AwaySummary.empty() ? AwaySummary : FirstMsg);
}

}  // namespace korvel::history
