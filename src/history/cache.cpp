#include "history/cache.h"

#include <nlohmann/json.hpp>

#include "history/rfc3339.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/utf8.h"

namespace korvel::history {
namespace {

using json = nlohmann::json;

// Each reader gives false when the value has the wrong type; a JSON null
// leaves the field as it was.
bool readString(const json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

bool readTime(const json& v, Instant& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  return parseRFC3339(v.get_ref<const std::string&>(), out);
}

bool readInt(const json& v, std::int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

bool readList(const json& v, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    items.emplace_back();
    if (!readString(item, items.back())) return false;
  }
  out = std::move(items);
  return true;
}

bool readEntry(const json& v, CacheEntry& e) {
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const json& x = it.value();
    bool ok = true;
    if (k == "modTime") ok = readTime(x, e.ModTime);
    else if (k == "customTitle") ok = readString(x, e.CustomTitle);
    else if (k == "cwd") ok = readString(x, e.Cwd);
    else if (k == "startTime") ok = readTime(x, e.StartTime);
    else if (k == "endTime") ok = readTime(x, e.EndTime);
    else if (k == "msgCount") ok = readInt(x, e.MsgCount);
    else if (k == "firstMsg") ok = readString(x, e.FirstMsg);
    else if (k == "awaySummary") ok = readString(x, e.AwaySummary);
    else if (k == "aiSummary") ok = readString(x, e.AISummary);
    else if (k == "completed") ok = readList(x, e.Completed);
    else if (k == "pending") ok = readList(x, e.Pending);
    else if (k == "filePath") ok = readString(x, e.FilePath);
    if (!ok) return false;
  }
  return true;
}

// JSON string text of `s`; bytes that are not valid UTF-8 become U+FFFD.
void putString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t from = i;
      char32_t cp = utf8::decode(s, i);
      if (cp == utf8::kReplacement && i == from + 1) {
        utf8::append(out, cp);
      } else {
        out.append(s.data() + from, i - from);
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void putList(std::string& out, const std::optional<std::vector<std::string>>& l) {
  if (!l) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < l->size(); ++i) {
    if (i > 0) out += ',';
    putString(out, (*l)[i]);
  }
  out += ']';
}

}  // namespace

bool operator==(const CacheEntry& a, const CacheEntry& b) {
  auto same = [](const Instant& x, const Instant& y) {
    return x.sameInstant(y) && x.offset == y.offset;
  };
  return same(a.ModTime, b.ModTime) && a.CustomTitle == b.CustomTitle && a.Cwd == b.Cwd &&
         same(a.StartTime, b.StartTime) && same(a.EndTime, b.EndTime) &&
         a.MsgCount == b.MsgCount && a.FirstMsg == b.FirstMsg && a.AwaySummary == b.AwaySummary &&
         a.AISummary == b.AISummary && a.Completed == b.Completed && a.Pending == b.Pending &&
         a.FilePath == b.FilePath;
}

Session CacheEntry::ToSession(const std::string& id) const {
  Session s;
  s.ID = id;
  s.CustomTitle = CustomTitle;
  s.Cwd = Cwd;
  s.StartTime = StartTime;
  s.EndTime = EndTime;
  s.MsgCount = MsgCount;
  s.FirstMsg = FirstMsg;
  s.AwaySummary = AwaySummary;
  s.AISummary = AISummary;
  if (Completed) s.Completed = *Completed;
  if (Pending) s.Pending = *Pending;
  s.FilePath = FilePath;
  return s;
}

CacheEntry cacheEntryFrom(const Session& s, const Instant& modTime) {
  CacheEntry e;
  e.ModTime = modTime;
  e.CustomTitle = s.CustomTitle;
  e.Cwd = s.Cwd;
  e.StartTime = s.StartTime;
  e.EndTime = s.EndTime;
  e.MsgCount = s.MsgCount;
  e.FirstMsg = s.FirstMsg;
  e.AwaySummary = s.AwaySummary;
  e.AISummary = s.AISummary;
  if (!s.Completed.empty()) e.Completed = s.Completed;
  if (!s.Pending.empty()) e.Pending = s.Pending;
  e.FilePath = s.FilePath;
  return e;
}

std::string cachePath(const std::string& home) {
  return platform::joinPath(platform::joinPath(home, ".korvel"), "session-cache.json");
}

bool decodeCache(std::string_view bytes, CacheMap& out) {
  out.clear();
  json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  std::int64_t version = 0;
  CacheMap sessions;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "version") {
      if (!readInt(it.value(), version)) return false;
    } else if (it.key() == "sessions") {
      const json& v = it.value();
      if (v.is_null()) continue;
      if (!v.is_object()) return false;
      for (auto e = v.begin(); e != v.end(); ++e) {
        if (e.value().is_null()) continue;
        CacheEntry entry;
        if (!readEntry(e.value(), entry)) return false;
        sessions[e.key()] = std::move(entry);
      }
    }
  }
  if (version != kCacheVersion) return false;
  out = std::move(sessions);
  return true;
}

std::string encodeCache(const CacheMap& sessions) {
  std::string out;
  out.reserve(64 + sessions.size() * 768);
  out += "{\"version\":2,\"sessions\":{";
  bool first = true;
  for (const auto& [id, e] : sessions) {
    if (!formattable(e.ModTime) || !formattable(e.StartTime) || !formattable(e.EndTime)) continue;
    if (!first) out += ',';
    first = false;
    putString(out, id);
    out += ":{\"modTime\":\"";
    out += formatRFC3339(e.ModTime);
    out += "\",\"customTitle\":";
    putString(out, e.CustomTitle);
    out += ",\"cwd\":";
    putString(out, e.Cwd);
    out += ",\"startTime\":\"";
    out += formatRFC3339(e.StartTime);
    out += "\",\"endTime\":\"";
    out += formatRFC3339(e.EndTime);
    out += "\",\"msgCount\":";
    out += std::to_string(e.MsgCount);
    out += ",\"firstMsg\":";
    putString(out, e.FirstMsg);
    out += ",\"awaySummary\":";
    putString(out, e.AwaySummary);
    out += ",\"aiSummary\":";
    putString(out, e.AISummary);
    out += ",\"completed\":";
    putList(out, e.Completed);
    out += ",\"pending\":";
    putList(out, e.Pending);
    out += ",\"filePath\":";
    putString(out, e.FilePath);
    out += '}';
  }
  out += "}}";
  return out;
}

CacheMap loadCache(const std::string& home) {
  std::string bytes;
  CacheMap m;
  if (platform::readFile(cachePath(home), bytes)) return m;
  decodeCache(bytes, m);
  return m;
}

void saveCache(const std::string& home, const CacheMap& sessions) {
  std::string data = encodeCache(sessions);
  if (auto err = platform::makeDirs(platform::joinPath(home, ".korvel"), 0755)) {
    platform::logf("[korvel] cache mkdir fail: {}", err.message());
    return;
  }
  if (auto err = platform::writeFileAtomic(cachePath(home), data, 0644)) {
    platform::logf("[korvel] cache write fail: {}", err.message());
  }
}

std::mutex& cacheFileMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace korvel::history
