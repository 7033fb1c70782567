#include "history/session_facts.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/paths.h"

namespace korvel::history {
namespace {

constexpr std::string_view kMagic = "korvel session facts 1\n";

template <typename T>
bool field(std::string_view& line, T& out) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  const auto r = std::from_chars(line.data(), line.data() + space, out);
  if (r.ec != std::errc() || r.ptr != line.data() + space) return false;
  line.remove_prefix(space + 1);
  return true;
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
    if (kv.first.find_first_of("\r\n") == std::string::npos) sorted.push_back(&kv);
  }
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out(kMagic);
  out.reserve(out.size() + sorted.size() * 160);
  for (const auto* kv : sorted) {
    const StoredFacts& f = kv->second;
    const platform::FileIdentity& id = f.identity;
    out += std::to_string(id.dev) + ' ' + std::to_string(id.ino) + ' ' + std::to_string(id.size) + ' ' +
           std::to_string(id.mtime.sec) + ' ' + std::to_string(id.mtime.nsec) + ' ' +
           std::to_string(f.facts.MsgCount) + ' ' + std::to_string(f.facts.EndTime.sec) + ' ' +
           std::to_string(f.facts.EndTime.nsec) + ' ' + std::to_string(f.facts.EndTime.offset) + ' ';
    out += kv->first;
    out += '\n';
  }
  return out;
}

bool decodeSessionFacts(std::string_view bytes, FactsMap& out) {
  out.clear();
  if (bytes.substr(0, kMagic.size()) != kMagic) return false;
  bytes.remove_prefix(kMagic.size());
  bool whole = true;
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {  // cut short
      whole = false;
      break;
    }
    std::string_view line = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    StoredFacts f;
    platform::FileIdentity& id = f.identity;
    if (!field(line, id.dev) || !field(line, id.ino) || !field(line, id.size) ||
        !field(line, id.mtime.sec) || !field(line, id.mtime.nsec) || !field(line, f.facts.MsgCount) ||
        !field(line, f.facts.EndTime.sec) || !field(line, f.facts.EndTime.nsec) ||
        !field(line, f.facts.EndTime.offset) || line.empty() || f.facts.MsgCount < 0 ||
        f.facts.EndTime.nsec < 0 || f.facts.EndTime.nsec > 999999999) {
      whole = false;
      break;
    }
    out[std::string(line)] = f;
  }
  if (!whole) out.clear();
  return whole;
}

FactsMap loadSessionFacts(const std::string& indexDir) {
  FactsMap out;
  std::string bytes;
  if (platform::readFile(sessionFactsPath(indexDir), bytes) || !decodeSessionFacts(bytes, out)) out.clear();
  return out;
}

void saveSessionFacts(const std::string& indexDir, const FactsMap& facts) {
  (void)platform::writeFileAtomic(sessionFactsPath(indexDir), encodeSessionFacts(facts), 0600,
                                  platform::Durability::Cached);
}

}  // namespace korvel::history
