/*
 * Converts the session cache between its JSON text and a map of entries, and carries out edits of
 * the file. Reading tries CacheReader first, a strict one-pass parser; when it refuses the bytes,
 * salvageCache builds a document and takes over entry by entry through the free read functions.
 * Writing goes through updateCache, which reads the file again, lets a callback edit that map and
 * encodes the result, so a change starts from what the file holds at that moment. Neither
 * updateCache nor saveCache locks cacheFileMutex, so the caller has to hold it.
 */
#include "history/cache.h"

#include <cmath>
#include <cstdlib>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "history/json_string.h"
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

// A string that is not an RFC 3339 time fails just like a value of the wrong type.
bool readTime(const json& v, Instant& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  return parseRFC3339(v.get_ref<const std::string&>(), out);
}

bool readInt(const json& v, std::int64_t& out) {
  if (v.is_null()) return true;
  // The library calls unsigned values integers too, so they are kept out here and range-checked
  // below. Without that, 9223372036854775808 would wrap to a negative number instead of being
  // refused.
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

// A list field: `set` tells a list (possibly empty) from null.
bool readList(const json& v, std::vector<std::string>& out, bool& set) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  // Collected apart from `out`, so a bad element leaves both `out` and `set` as they were. A null
  // element stays as the empty string just added.
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    items.emplace_back();
    if (!readString(item, items.back())) return false;
  }
  out = std::move(items);
  set = true;
  return true;
}

// Unknown keys are passed over and absent ones keep the entry's defaults. A bad field stops the
// loop with the earlier fields already stored, so a caller must drop `e` when this gives false.
bool readEntry(const json& v, CacheEntry& e) {
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const json& x = it.value();
    bool ok = true;
    if (k == "modTime")
      ok = readTime(x, e.ModTime);
    else if (k == "customTitle")
      ok = readString(x, e.CustomTitle);
    else if (k == "cwd")
      ok = readString(x, e.Cwd);
    else if (k == "startTime")
      ok = readTime(x, e.StartTime);
    else if (k == "endTime")
      ok = readTime(x, e.EndTime);
    else if (k == "msgCount")
      ok = readInt(x, e.MsgCount);
    else if (k == "firstMsg")
      ok = readString(x, e.FirstMsg);
    else if (k == "awaySummary")
      ok = readString(x, e.AwaySummary);
    else if (k == "aiSummary")
      ok = readString(x, e.AISummary);
    else if (k == "completed")
      ok = readList(x, e.Completed, e.CompletedSet);
    else if (k == "pending")
      ok = readList(x, e.Pending, e.PendingSet);
    else if (k == "filePath")
      ok = readString(x, e.FilePath);
    if (!ok) return false;
  }
  return true;
}

// JSON string text of `s`; bytes that are not valid UTF-8 become U+FFFD.
void putString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Printable ASCII other than the quote and the backslash goes out as it is, a run at a time.
    std::size_t run = i;
    for (; run < s.size(); ++run) {
      auto u = static_cast<unsigned char>(s[run]);
      if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\') break;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t from = i;
      char32_t cp = utf8::decode(s, i);
      // The decoder also returns U+FFFD for a genuine one in the text, so the distance moved tells
      // them apart. A stray byte 0xFF advances `i` by one and is replaced; the real character is
      // the three bytes EF BF BD and is copied as it stands.
      if (cp == utf8::kReplacement && i == from + 1) {
        utf8::append(out, cp);
      } else {
        out.append(s.data() + from, i - from);
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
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

// Null and [] are different texts here: an unset list is written as null even when `l` holds
// items, and a set but empty one as [].
void putList(std::string& out, const std::vector<std::string>& l, bool set) {
  if (!set) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i > 0) out += ',';
    putString(out, l[i]);
  }
  out += ']';
}

// A streaming reader of exactly the JSON the library accepts (RFC 8259,
// strings of valid UTF-8), decoding the cache's fields straight into the
// entries: no document is built, and strings are copied in runs.
class CacheReader {
 public:
  // Keeps pointers into `s` without copying it, so the bytes must outlive the reader. `p_` only
  // moves forward, which makes a reader good for one read.
  explicit CacheReader(std::string_view s) : p_(s.data()), e_(s.data() + s.size()) {}

  // Members may come in any order, so the version is judged only after the whole object has been
  // read. A missing version stays 0 and is refused, as is anything but whitespace after the
  // closing brace. `out` may hold entries when this gives false; decodeCache reads into a map of
  // its own for that reason.
  bool read(CacheMap& out) {
    ws();
    if (!eat('{')) return false;
    std::int64_t version = 0;
    std::string key;
    if (!members(
            [&] {
              if (key == "version") return readIntValue(version);
              if (key == "sessions") {
                // A repeated "sessions" replaces the earlier one whole, so entries of the first
                // must not linger.
                out.clear();
                return readSessions(out);
              }
              return skipValue();
            },
            key)) {
      return false;
    }
    ws();
    return p_ == e_ && version == kCacheVersion;
  }

 private:
  void ws() {
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool eat(char c) {
    if (p_ < e_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // The length is compared first so that the view never reaches past the end. What follows the
  // word is not looked at: in "nullx" the x fails later, where a comma or closing bracket is
  // expected.
  bool literal(std::string_view w) {
    if (static_cast<std::size_t>(e_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
      return false;
    p_ += w.size();
    return true;
  }
  // After ws: true (and consumed) when the value is null.
  bool null() {
    // When the value is something else only the whitespace is consumed, so the caller can go on to
    // read it from `p_`.
    ws();
    return p_ < e_ && *p_ == 'n' && literal("null");
  }

  // The members of an object whose '{' was read: for each, `key` is set and
  // `value` reads the value.
  template <typename F>
  bool members(F&& value, std::string& key) {
    // `key` is the caller's string and is overwritten for each member, so `value` must use it
    // before returning and nested objects need a string of their own. After a comma the loop
    // demands another key, which is how a trailing comma gets refused.
    ws();
    if (eat('}')) return true;
    for (;;) {
      ws();
      if (!readString(key)) return false;
      ws();
      if (!eat(':')) return false;
      if (!value()) return false;
      ws();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  static int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // `p_` moves only once all four digits have proved good; `v` is meaningless after a false.
  bool hex4(unsigned& v) {
    if (e_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexVal(p_[i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  bool readString(std::string& out) {
    out.clear();
    if (!eat('"')) return false;
    // `run` marks the first byte not yet copied. Each escape flushes the bytes before it and
    // restarts the run after itself, so ab\ncd is appended as "ab", a newline and "cd". Every path
    // that consumes an escape has to reset `run`, or the escape's raw text would be copied as
    // well.
    const char* run = p_;
    while (p_ < e_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        if (p_ == e_) return false;
        const char esc = *p_++;
        if (const char plain = simpleEscape(esc)) {
          out += plain;
          run = p_;
          continue;
        }
        if (esc != 'u') return false;
        unsigned cp;
        if (!hex4(cp)) return false;
        // A low surrogate is valid only as the second half of a pair, and the code below consumes
        // it there.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned lo;
          if (e_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        utf8::append(out, static_cast<char32_t>(cp));
        run = p_;
        continue;
      }
      if (c < 0x20) return false;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      std::string_view rest(p_, static_cast<std::size_t>(e_ - p_));
      std::size_t i = 0;
      // One byte consumed together with U+FFFD marks invalid UTF-8, as in putString, but here it
      // fails the read instead of being replaced.
      if (utf8::decode(rest, i) == utf8::kReplacement && i == 1) return false;
      p_ += i;
    }
    return false;
  }

  // A JSON number; `isInt` when it is an integer that fits in 64 signed bits.
  bool readNumber(bool& isInt, std::int64_t& v) {
    // Kept so that the whole token can be given to strtod when it is not a plain integer.
    const char* start = p_;
    bool neg = eat('-');
    if (p_ == e_ || *p_ < '0' || *p_ > '9') return false;
    bool overflow = false;
    std::uint64_t mag = 0;
    // A leading zero must stand alone: for 012 the number ends after the 0, and the caller then
    // fails on the 1.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < e_ && *p_ >= '0' && *p_ <= '9') {
        unsigned d = static_cast<unsigned>(*p_ - '0');
        // Tested before multiplying, since `mag` would wrap unnoticed. With `mag` at
        // 1844674407370955161, a next digit of 5 just reaches UINT64_MAX, while 6 sets the flag.
        // The loop carries on regardless, because the rest of the digits still belong to the
        // token.
        if (mag > (UINT64_MAX - d) / 10) overflow = true;
        mag = mag * 10 + d;
        ++p_;
      }
    }
    bool frac = false;
    if (eat('.')) {
      frac = true;
      if (p_ == e_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      frac = true;
      ++p_;
      if (p_ < e_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == e_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    isInt = false;
    if (frac || overflow) {
      // A number too large for a double makes the whole document invalid,
      // as it does for the JSON library.
      std::string token(start, p_);
      return std::isfinite(std::strtod(token.c_str(), nullptr));
    }
    if (neg) {
      // The negative range reaches one further than the positive. A magnitude of 2^63 has no
      // positive int64 to negate, so INT64_MIN is given directly. Beyond that the number is still
      // valid JSON: the result is true with `isInt` false, which skipValue accepts and
      // readIntValue refuses.
      if (mag > static_cast<std::uint64_t>(INT64_MAX) + 1) return true;
      v = mag == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                           : -static_cast<std::int64_t>(mag);
    } else {
      if (mag > static_cast<std::uint64_t>(INT64_MAX)) return true;
      v = static_cast<std::int64_t>(mag);
    }
    isInt = true;
    return true;
  }

  // A null gives the field's empty value: when a key repeats, its last value
  // decides, as in the library's document.
  bool readIntValue(std::int64_t& out) {
    if (null()) {
      out = 0;
      return true;
    }
    bool isInt = false;
    std::int64_t v = 0;
    // Integers must be written as such: 1.0 and 1e3 are valid numbers but fail here.
    if (!readNumber(isInt, v) || !isInt) return false;
    out = v;
    return true;
  }
  bool readStringValue(std::string& out) {
    if (null()) {
      out.clear();
      return true;
    }
    return readString(out);
  }
  bool readTimeValue(Instant& out) {
    if (null()) {
      out = Instant{};
      return true;
    }
    // `scratch_` is reused to avoid a new string for each time value. Its content lasts only until
    // the next time, skipped string or skipped key.
    return readString(scratch_) && parseRFC3339(scratch_, out);
  }
  bool readListValue(std::vector<std::string>& out, bool& set) {
    if (null()) {
      out.clear();
      set = false;
      return true;
    }
    if (!eat('[')) return false;
    // Filled apart so that `out` is replaced only by a complete list; null elements become empty
    // strings.
    std::vector<std::string> items;
    ws();
    if (!eat(']')) {
      for (;;) {
        items.emplace_back();
        if (!readStringValue(items.back())) return false;
        ws();
        if (eat(']')) break;
        if (!eat(',')) return false;
      }
    }
    out = std::move(items);
    set = true;
    return true;
  }

  // A known field of the wrong type fails the whole read here, whereas salvageCache loses just
  // that entry. A new field has to be added here under the case for its key's length, and also in
  // the free readEntry, encodeCache and operator==. If it were missed here, skipValue would drop
  // it silently.
  bool readEntry(CacheEntry& e) {
    ws();
    if (!eat('{')) return false;
    std::string key;
    return members(
        [&] {
          // Dispatch on the length first: most keys differ in it.
          switch (key.size()) {
            case 3:
              if (key == "cwd") return readStringValue(e.Cwd);
              break;
            case 7:
              if (key == "modTime") return readTimeValue(e.ModTime);
              if (key == "endTime") return readTimeValue(e.EndTime);
              if (key == "pending") return readListValue(e.Pending, e.PendingSet);
              break;
            case 8:
              if (key == "msgCount") return readIntValue(e.MsgCount);
              if (key == "firstMsg") return readStringValue(e.FirstMsg);
              if (key == "filePath") return readStringValue(e.FilePath);
              break;
            case 9:
              if (key == "startTime") return readTimeValue(e.StartTime);
              if (key == "aiSummary") return readStringValue(e.AISummary);
              if (key == "completed") return readListValue(e.Completed, e.CompletedSet);
              break;
            case 11:
              if (key == "customTitle") return readStringValue(e.CustomTitle);
              if (key == "awaySummary") return readStringValue(e.AwaySummary);
              break;
            default:
              break;
          }
          return skipValue();
        },
        key);
  }

  bool readSessions(CacheMap& out) {
    // A null counts as no sessions; read() has already emptied the map.
    if (null()) return true;
    if (!eat('{')) return false;
    std::string id;
    return members(
        [&] {
          if (null()) {
            out.erase(id);  // a null member is absent (also after an earlier value)
            return true;
          }
          // Starts from defaults each time, so a repeated ID replaces the earlier entry instead of
          // merging with it.
          CacheEntry e;
          if (!readEntry(e)) return false;
          out.insert_or_assign(id, std::move(e));
          return true;
        },
        id);
  }

  // Any JSON value, checked and skipped without recursion.
  bool skipValue() {
    // Holds the brackets still open, so deep nesting uses heap memory rather than call stack. For
    // {"a":[1]} it grows to '{' and '[', the 1 completes a value, and the inner loop then pops
    // both and returns. Strings go to `scratch_`, which leaves the key held by members()
    // untouched.
    std::vector<char> open;
    for (;;) {
      ws();
      if (p_ == e_) return false;
      char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        ws();
        // An empty container is already a complete value and falls through to the closing loop.
        // Otherwise the next turn reads its first value, after the key in the case of an object.
        if (!eat(c == '{' ? '}' : ']')) {
          open.push_back(c);
          if (c == '{' && !memberKey()) return false;
          continue;
        }
      } else if (c == '"') {
        if (!readString(scratch_)) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else {
        bool isInt;
        std::int64_t v;
        if (!readNumber(isInt, v)) return false;
      }
      // A value is complete: close what it completes, or go on to the next.
      for (;;) {
        if (open.empty()) return true;
        ws();
        char top = open.back();
        // Another value follows in the same container, so control goes back to the outer loop,
        // past the key if this is an object.
        if (eat(',')) {
          if (top == '{' && !memberKey()) return false;
          break;
        }
        if (!eat(top == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }
  bool memberKey() {
    ws();
    if (!readString(scratch_)) return false;
    ws();
    return eat(':');
  }

  const char* p_;
  const char* e_;
  std::string scratch_;
};

}  // namespace

bool decodeCache(std::string_view bytes, CacheMap& out) {
  out.clear();
  // Read into a separate map so that `out` stays empty when the bytes fail partway.
  CacheMap m;
  try {
    if (!CacheReader(bytes).read(m)) return false;
  } catch (const std::exception&) {  // out of memory
    return false;
  }
  out = std::move(m);
  return true;
}

// Must cover each field that encodeCache writes, or a changed entry would pass for an unchanged
// one. Offsets count because one instant written with two offsets gives two texts.
bool operator==(const CacheEntry& a, const CacheEntry& b) {
  auto same = [](const Instant& x, const Instant& y) {
    return x.sameInstant(y) && x.offset == y.offset;
  };
  // A list that is not set is written as null whatever it holds.
  auto sameList = [](const std::vector<std::string>& x, bool xSet, const std::vector<std::string>& y,
                     bool ySet) { return xSet == ySet && (!xSet || x == y); };
  return same(a.ModTime, b.ModTime) && a.CustomTitle == b.CustomTitle && a.Cwd == b.Cwd &&
         same(a.StartTime, b.StartTime) && same(a.EndTime, b.EndTime) && a.MsgCount == b.MsgCount &&
         a.FirstMsg == b.FirstMsg && a.AwaySummary == b.AwaySummary && a.AISummary == b.AISummary &&
         sameList(a.Completed, a.CompletedSet, b.Completed, b.CompletedSet) &&
         sameList(a.Pending, a.PendingSet, b.Pending, b.PendingSet) && a.FilePath == b.FilePath;
}

Session CacheEntry::ToSession(const std::string& id) const {
  Session s;
  // Copies just the SessionRecord part; ModTime and the two list flags belong to the cache and are
  // left behind.
  static_cast<SessionRecord&>(s) = *this;
  s.ID = id;
  return s;
}

CacheEntry cacheEntryFrom(const Session& s, const Instant& modTime) {
  CacheEntry e;
  static_cast<SessionRecord&>(e) = s;
  e.ModTime = modTime;
  // A Session cannot tell an unset list from an empty one, so an empty list is taken as unset and
  // will be written as null.
  e.CompletedSet = !s.Completed.empty();
  e.PendingSet = !s.Pending.empty();
  return e;
}

std::string cachePath(const std::string& home) {
  return platform::joinPath(platform::joinPath(home, ".korvel"), "session-cache.json");
}

bool decodeCacheWithLibrary(std::string_view bytes, CacheMap& out) {
  out.clear();
  // The last argument turns exceptions off: bad text gives a discarded value, which the next line
  // tests.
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
  // Checked after the loop because the document's key order need not put the version first.
  if (version != kCacheVersion) return false;
  out = std::move(sessions);
  return true;
}

std::string encodeCache(const CacheMap& sessions) {
  std::string out;
  out.reserve(64 + sessions.size() * 768);
  // The version is spelled out in this text, so it has to change together with kCacheVersion;
  // otherwise decodeCache would refuse what this function writes.
  out += "{\"version\":2,\"sessions\":{";
  std::vector<const CacheMap::value_type*> sorted;
  sorted.reserve(sessions.size());
  for (const auto& kv : sessions) sorted.push_back(&kv);
  // The map's own order is unspecified. Sorting makes equal maps give identical text, and sorting
  // pointers avoids copying the entries.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  bool first = true;
  for (const auto* kv : sorted) {
    const std::string& id = kv->first;
    const CacheEntry& e = kv->second;
    if (!formattable(e.ModTime) || !formattable(e.StartTime) || !formattable(e.EndTime)) continue;
    if (!first) out += ',';
    // Cleared only once an entry is really written, so skipping the leading ones leaves no stray
    // comma.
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
    putList(out, e.Completed, e.CompletedSet);
    out += ",\"pending\":";
    putList(out, e.Pending, e.PendingSet);
    out += ",\"filePath\":";
    putString(out, e.FilePath);
    out += '}';
  }
  out += "}}";
  return out;
}

Found salvageCache(std::string_view bytes, CacheMap& out) {
  out.clear();
  if (decodeCache(bytes, out)) return Found::Good;
  bool whole = false;
  const json doc = salvageJson(bytes, whole);
  if (!doc.is_object()) return Found::Damaged;
  // A version that is missing or not an integer leaves this at Damaged, yet the entries below are
  // still tried.
  Found found = Found::Damaged;
  if (auto v = doc.find("version"); v != doc.end() && v->is_number_integer()) {
    const auto version = v->get<std::int64_t>();
    if (version > kCacheVersion) {
      found = Found::Newer;
    } else if (version != kCacheVersion) {
      return Found::Damaged;  // an older format: its entries are not this one's
    }
  }
  auto sessions = doc.find("sessions");
  if (sessions == doc.end() || !sessions->is_object()) return found;
  for (auto it = sessions->begin(); it != sessions->end(); ++it) {
    if (it.value().is_null()) continue;
    CacheEntry e;
    // One entry that cannot be read costs that entry alone.
    if (readEntry(it.value(), e)) out.insert_or_assign(it.key(), std::move(e));
  }
  return found;
}

CacheRead readCache(const std::string& home) {
  CacheRead r;
  const OwnRead read =
      readOwnFile(cachePath(home), [&](std::string_view bytes) { return salvageCache(bytes, r.sessions); });
  r.found = read.found;
  r.problem = read.problem;
  return r;
}

CacheMap loadCache(const std::string& home) { return readCache(home).sessions; }

OwnWrite updateCache(const std::string& home, const std::function<bool(CacheMap&)>& change) {
  // Shared by the two callbacks: the first fills it from the file's bytes, the second lets
  // `change` edit it and encodes it. It must therefore outlive the call, and the reading has to
  // come before the change.
  CacheMap now;
  return changeOwnFile(
      home, cachePath(home), "session cache",
      [&](std::string_view bytes) { return salvageCache(bytes, now); },
      [&]() -> std::optional<std::string> {
        if (!change(now)) return std::nullopt;
        return encodeCache(now);
      });
}

// Whatever the file held is discarded, entries added since `sessions` was read included. To alter
// some entries and keep the others, use updateCache. A failure is both logged and returned.
OwnWrite saveCache(const std::string& home, const CacheMap& sessions) {
  OwnWrite w = updateCache(home, [&](CacheMap& now) {
    now = sessions;
    return true;
  });
  if (w.error) platform::logf("[korvel] cache write fail: {}", w.error.message());
  return w;
}

std::size_t dropEntriesOfGoneFiles(CacheMap& cache, const std::unordered_set<std::string>& listed) {
  std::size_t dropped = 0;
  for (auto it = cache.begin(); it != cache.end();) {
    // The tests run from cheap to costly: the disk is asked only about entries that the scan did
    // not list and that have a path.
    if (!listed.count(it->first) && !it->second.FilePath.empty() &&
        !platform::fileExists(it->second.FilePath)) {
      // erase gives the next position; advancing the erased iterator would be invalid.
      it = cache.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

std::mutex& cacheFileMutex() {
  // Made on the first call, which C++ keeps thread-safe, and shared by the whole process. It is
  // not recursive: a thread holding it must not call trashSessions or restoreSessions, which lock
  // it themselves.
  static std::mutex mu;
  return mu;
}

}  // namespace korvel::history
