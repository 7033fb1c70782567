/*
 * Turns the facts found in session files into one text file and back. Saving encodes the map and
 * writes it; loading reads the bytes and decodes them. The encoder and decoder must agree on the
 * order of fields and on the number of lines per entry, since each entry's first line says how
 * many usage lines follow. Decoding is all or nothing: one bad line empties the whole map.
 */
#include "history/session_facts.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/paths.h"

namespace korvel::history {
namespace {

// Written by the encoder and demanded by the decoder. A change to the line layout needs a new
// first line here, or files in the old layout would be read as the new one.
constexpr std::string_view kMagic = "korvel session facts 2\n";

// Takes the number before the next space: "12 34 x" gives 12 and leaves "34 x". An empty field,
// stray characters or a number too large for T fail and leave `line` as it was. As a space must
// follow each number, free text such as a path can only stand last.
template <typename T>
bool field(std::string_view& line, T& out) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  const auto r = std::from_chars(line.data(), line.data() + space, out);
  if (r.ec != std::errc() || r.ptr != line.data() + space) return false;
  line.remove_prefix(space + 1);
  return true;
}

bool oneLine(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// The next line of `bytes`, without its '\n'; false when none is whole.
bool takeLine(std::string_view& bytes, std::string_view& line) {
  // A last line without its '\n' is refused, which is how a file cut short is noticed.
  const std::size_t nl = bytes.find('\n');
  if (nl == std::string_view::npos) return false;
  line = bytes.substr(0, nl);
  bytes.remove_prefix(nl + 1);
  return true;
}

bool decodeBucket(std::string_view line, UsageBucket& b) {
  if (line.substr(0, 2) != "u ") return false;
  line.remove_prefix(2);
  TokenCounts& t = b.tokens;
  if (!field(line, b.hour) || !field(line, t.input) || !field(line, t.output) || !field(line, t.cacheWrite5m) ||
      !field(line, t.cacheWrite1h) || !field(line, t.cacheRead)) {
    return false;
  }
  // What is left after the numbers is the model, spaces included; it may be empty.
  b.model = line;
  return t.input >= 0 && t.output >= 0 && t.cacheWrite5m >= 0 && t.cacheWrite1h >= 0 && t.cacheRead >= 0;
}

}  // namespace

std::string sessionFactsPath(const std::string& indexDir) {
  return platform::joinPath(indexDir, "session-facts");
}

std::string encodeSessionFacts(const FactsMap& facts) {
  // In path order, so that the same facts make the same bytes.
  std::vector<const FactsMap::value_type*> sorted;
  sorted.reserve(facts.size());
  for (const auto& kv : facts) {
    // A line break in a path would split its entry in two and make the decoder refuse the whole
    // file, so such an entry is left out.
    if (oneLine(kv.first)) sorted.push_back(&kv);
  }
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out(kMagic);
  out.reserve(out.size() + sorted.size() * 160);
  for (const auto* kv : sorted) {
    const StoredFacts& f = kv->second;
    const platform::FileIdentity& id = f.identity;
    // The decoder reads these fields back in this same order.
    out += std::to_string(id.dev) + ' ' + std::to_string(id.ino) + ' ' + std::to_string(id.size) + ' ' +
           std::to_string(id.mtime.sec) + ' ' + std::to_string(id.mtime.nsec) + ' ' +
           std::to_string(f.facts.MsgCount) + ' ' + std::to_string(f.facts.EndTime.sec) + ' ' +
           std::to_string(f.facts.EndTime.nsec) + ' ' + std::to_string(f.facts.EndTime.offset) + ' ';
    const FileUsage& u = f.facts.usage;
    std::size_t buckets = 0;
    // Counts only the buckets written below, by the same test: of three buckets, one with a line
    // break in its model, the line says 2 and two "u" lines follow. A different count would make
    // the file unreadable.
    for (const UsageBucket& b : u.buckets) buckets += oneLine(b.model) ? 1 : 0;
    out += (u.uncounted ? "1 " : "0 ") + std::to_string(buckets) + ' ';
    out += kv->first;
    out += '\n';
    if (!u.sessionId.empty() && oneLine(u.sessionId)) out += "s " + u.sessionId + '\n';
    for (const UsageBucket& b : u.buckets) {
      if (!oneLine(b.model)) continue;
      const TokenCounts& t = b.tokens;
      out += "u " + std::to_string(b.hour) + ' ' + std::to_string(t.input) + ' ' + std::to_string(t.output) + ' ' +
             std::to_string(t.cacheWrite5m) + ' ' + std::to_string(t.cacheWrite1h) + ' ' +
             std::to_string(t.cacheRead) + ' ';
      out += b.model;
      out += '\n';
    }
  }
  return out;
}

bool decodeSessionFacts(std::string_view bytes, FactsMap& out) {
  out.clear();
  if (bytes.substr(0, kMagic.size()) != kMagic) return false;
  bytes.remove_prefix(kMagic.size());
  // A file of the first line alone is whole and gives an empty map with true.
  bool whole = true;
  std::string_view line;
  while (whole && !bytes.empty()) {
    if (!takeLine(bytes, line)) {  // cut short
      whole = false;
      break;
    }
    StoredFacts f;
    platform::FileIdentity& id = f.identity;
    int uncounted = 0;
    std::size_t buckets = 0;
    // Every bucket takes at least one byte of the rest, so a count above bytes.size() is refused
    // here, before a damaged number can size the resize below.
    if (!field(line, id.dev) || !field(line, id.ino) || !field(line, id.size) ||
        !field(line, id.mtime.sec) || !field(line, id.mtime.nsec) || !field(line, f.facts.MsgCount) ||
        !field(line, f.facts.EndTime.sec) || !field(line, f.facts.EndTime.nsec) ||
        !field(line, f.facts.EndTime.offset) || !field(line, uncounted) || !field(line, buckets) ||
        line.empty() || f.facts.MsgCount < 0 || f.facts.EndTime.nsec < 0 ||
        f.facts.EndTime.nsec > 999999999 || (uncounted != 0 && uncounted != 1) || buckets > bytes.size()) {
      whole = false;
      break;
    }
    // Copied now, because `line` is reused for the lines that follow.
    const std::string path(line);
    FileUsage& u = f.facts.usage;
    u.uncounted = uncounted == 1;
    // The session line is optional and is known by its start; it can't be mistaken for the next
    // entry, which begins with a number. An ID of no characters is refused, as the encoder writes
    // no such line.
    if (bytes.substr(0, 2) == "s ") {
      if (!takeLine(bytes, line) || line.size() < 3) {
        whole = false;
        break;
      }
      u.sessionId = line.substr(2);
    }
    u.buckets.resize(buckets);
    for (UsageBucket& b : u.buckets) {
      if (!takeLine(bytes, line) || !decodeBucket(line, b)) {
        whole = false;
        break;
      }
    }
    // Also reached after a bad bucket line, as that break leaves only the inner loop; `whole` then
    // ends the outer one and the map is emptied. A path that comes twice keeps its later entry.
    out[path] = std::move(f);
  }
  if (!whole) out.clear();
  return whole;
}

FactsMap loadSessionFacts(const std::string& indexDir) {
  FactsMap out;
  std::string bytes;
  // readFile gives an error when it fails, so a true value here means that nothing was read and
  // decoding is skipped.
  if (platform::readFile(sessionFactsPath(indexDir), bytes) || !decodeSessionFacts(bytes, out)) out.clear();
  return out;
}

void saveSessionFacts(const std::string& indexDir, const FactsMap& facts) {
  (void)platform::writeFileAtomic(sessionFactsPath(indexDir), encodeSessionFacts(facts), 0600,
                                  platform::Durability::Cached);
}

}  // namespace korvel::history
