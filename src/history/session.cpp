/*
 * Turns the raw texts and times of a conversation into what a list can show. The Session methods
 * pick the first field that is set and pass it through cleanText, which makes one line of it.
 * hasUserWords walks a message element by element to tell typed text from wrappers, and truncStr
 * shortens by code points rather than bytes. Nothing here keeps state between calls.
 */
#include "history/session.h"

#include "platform/utf8.h"

namespace korvel::history {
namespace {

// One pass from left to right; text put in is not searched again. `from` must not be empty, or
// `pos` would never advance.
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

// One pass only pairs up spaces, so it is repeated until no pair is left: five spaces become
// three, then two, then one.
std::string cleanText(std::string_view in) {
  std::string s(in);
  // Must come before the lone "\n", which would otherwise leave the '\r' behind.
  replaceAll(s, "\r\n", " ");
  replaceAll(s, "\n", " ");
  replaceAll(s, "\t", " ");
  while (s.find("  ") != std::string::npos) replaceAll(s, "  ", " ");
  return std::string(utf8::trimSpace(s));
}

std::string truncStr(std::string_view s, std::size_t maxRunes) {
  std::size_t count = 0;
  std::size_t i = 0;
  // Counts to at most maxRunes + 1, enough to know that a cut is needed without decoding a long
  // text to its end. With maxRunes 3, "abc" comes back unchanged and "abcd" as "abc...", the dots
  // not counted.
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

namespace {

bool tagChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The name of the opening tag at `at` ("<name>" or "<name attr...>"); empty
// when none starts there.
std::string_view openingTag(std::string_view s, std::size_t at) {
  if (at + 2 >= s.size() || s[at] != '<' || !(s[at + 1] >= 'a' && s[at + 1] <= 'z')) return {};
  std::size_t e = at + 1;
  while (e < s.size() && tagChar(s[e])) ++e;
  if (e >= s.size() || (s[e] != '>' && s[e] != ' ')) return {};
  return s.substr(at + 1, e - at - 1);
}

}  // namespace

// In "<ide_opened_file>x</ide_opened_file> hi" the index jumps behind the closing tag, skips the
// blank and finds 'h', which opens no tag: true. Without " hi" the loop runs out: false.
bool hasUserWords(std::string_view msg) {
  std::size_t i = 0;
  while (i < msg.size()) {
    const unsigned char c = static_cast<unsigned char>(msg[i]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    const std::string_view tag = openingTag(msg, i);
    if (tag.empty()) return true;
    const std::size_t open = msg.find('>', i);
    const std::string close = "</" + std::string(tag) + ">";
    const std::size_t end = msg.find(close, open);
    // An element left open: one of claude's (their names have a '-' or a
    // '_') cut off by the first line's limit, say, whose text runs to the
    // end; any other open tag is the user's own typing.
    if (end == std::string_view::npos && tag.find_first_of("-_") == std::string_view::npos)
      return true;
    const std::size_t innerEnd = end == std::string_view::npos ? msg.size() : end;
    if (tag == "command-args" && hasUserWords(msg.substr(open + 1, innerEnd - open - 1)))
      return true;
    i = end == std::string_view::npos ? msg.size() : end + close.size();
  }
  return false;
}

std::string Session::DisplayTitle() const {
  if (!AISummary.empty()) return cleanText(AISummary);
  if (!TitleMsg.empty()) return cleanText(TitleMsg);
  if (!FirstMsg.empty()) return cleanText(FirstMsg);
  if (!CustomTitle.empty()) return cleanText(CustomTitle);
  return cleanText(idPrefix(ID));
}

Instant Session::LastActivity() const {
  // An unset ModTime lies in year 1 and so loses to any later time without a check of its own. On
  // a tie the record's time is returned, with the offset it was written with.
  const Instant& last = EndTime.isZero() ? StartTime : EndTime;
  return ModTime.after(last) ? ModTime : last;
}

std::string Session::DisplaySummary() const {
  return cleanText(!AwaySummary.empty() ? AwaySummary : FirstMsg);
}

}  // namespace korvel::history
