#include "history/usage.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "history/line_reader.h"
#include "history/rfc3339.h"
#include "history/scanner.h"
#include "platform/fs.h"

namespace korvel::history {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// No reply uses this many tokens of one kind; a larger value is not a count.
constexpr std::int64_t kMaxTokens = 1'000'000'000'000;

// The string value that starts at `quote` (its opening quote), raw; empty
// when it does not end on the line.
std::string_view rawString(std::string_view line, std::size_t quote) {
  if (quote >= line.size() || line[quote] != '"') return {};
  const std::size_t len = findStringEnd(line.substr(quote));
  if (len < 2 || line[quote + len - 1] != '"') return {};
  return line.substr(quote + 1, len - 2);
}

// The string value of the first `key` (written `"key":"`) at or after
// `from`, raw.
std::string_view stringAfter(std::string_view line, std::string_view key, std::size_t from) {
  const std::size_t at = line.find(key, from);
  if (at == npos) return {};
  return rawString(line, at + key.size() - 1);
}

// What a usage count needs of an assistant record, found by walking its
// structure: the record's own keys (not those of records nested in it, as
// a progress record holds a sub-agent's), and its message's.
struct ReplyParts {
  std::string_view type, timestamp, requestId;  // the record's
  std::string_view model, id, usage;            // its message's; usage whole, braces included
};

// The length of the string that starts at line[at] (its opening quote),
// both quotes included; 0 when it does not end on the line. Long texts are
// passed over a quote at a time.
std::size_t stringLength(std::string_view line, std::size_t at) {
  for (std::size_t i = at + 1; i < line.size();) {
    const void* q = std::memchr(line.data() + i, '"', line.size() - i);
    if (q == nullptr) return 0;
    const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(q) - line.data());
    std::size_t slashes = 0;
    while (quote - slashes > at + 1 && line[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote - at + 1;
    i = quote + 1;
  }
  return 0;
}

ReplyParts walk(std::string_view line) {
  ReplyParts out;
  char stack[64];  // the containers open, '{' or '['; the message object is depth 2
  std::size_t depth = 0;
  bool expectKey = false;
  std::string_view key;
  std::size_t keyDepth = 0;
  bool inMessage = false, messageSeen = false;
  std::size_t usageOpen = npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      const std::size_t len = stringLength(line, i);
      if (len < 2) return out;  // cut short
      const std::string_view text = line.substr(i + 1, len - 2);
      if (expectKey) {
        key = text;
        keyDepth = depth;
        expectKey = false;
      } else if (depth == keyDepth) {
        if (depth == 1) {
          if (key == "type") out.type = text;
          if (key == "timestamp") out.timestamp = text;
          if (key == "requestId") out.requestId = text;
        } else if (depth == 2 && inMessage) {
          if (key == "model") out.model = text;
          if (key == "id") out.id = text;
        }
      }
      i += len - 1;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        if (depth == sizeof stack) return out;
        if (c == '{' && depth == 1 && keyDepth == 1 && key == "message" && !messageSeen) {
          inMessage = messageSeen = true;
        }
        if (c == '{' && depth == 2 && inMessage && keyDepth == 2 && key == "usage") usageOpen = i;
        stack[depth++] = c;
        expectKey = c == '{';
        break;
      case '}':
      case ']':
        if (depth == 0) return out;
        --depth;
        if (depth == 2 && usageOpen != npos && out.usage.empty()) {
          out.usage = line.substr(usageOpen, i - usageOpen + 1);
        }
        if (depth == 1) inMessage = false;
        break;
      case ',':
        expectKey = depth > 0 && stack[depth - 1] == '{';
        break;
      default:
        break;
    }
  }
  return out;
}

enum class Value { Absent, Counted, Odd };

// One token value of a usage object.
Value tokenValue(const nlohmann::json& obj, const char* key, std::int64_t& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Value::Absent;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kMaxTokens)) return Value::Odd;
    out = static_cast<std::int64_t>(v);
    return Value::Counted;
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < 0 || v > kMaxTokens) return Value::Odd;
    out = v;
    return Value::Counted;
  }
  return Value::Odd;
}

enum class Read { None, Counted, Odd };

// The tokens of one usage object.
Read readUsage(std::string_view text, TokenCounts& t) {
  const nlohmann::json u = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (u.is_discarded()) return Read::Odd;  // a number past what JSON numbers hold, say
  if (!u.is_object()) return Read::None;
  std::int64_t cacheWrite = 0, split5m = 0, split1h = 0;
  const Value v[] = {tokenValue(u, "input_tokens", t.input), tokenValue(u, "output_tokens", t.output),
                     tokenValue(u, "cache_creation_input_tokens", cacheWrite),
                     tokenValue(u, "cache_read_input_tokens", t.cacheRead)};
  if (std::all_of(std::begin(v), std::end(v), [](Value x) { return x == Value::Absent; })) return Read::None;
  if (std::any_of(std::begin(v), std::end(v), [](Value x) { return x == Value::Odd; })) return Read::Odd;
  bool split = false;
  const auto cc = u.find("cache_creation");
  if (cc != u.end() && cc->is_object()) {
    const Value a = tokenValue(*cc, "ephemeral_5m_input_tokens", split5m);
    const Value b = tokenValue(*cc, "ephemeral_1h_input_tokens", split1h);
    if (a == Value::Odd || b == Value::Odd) return Read::Odd;
    split = a == Value::Counted || b == Value::Counted;
  }
  if (split) {
    // What the split leaves out of the total is written at the 5-minute rate.
    t.cacheWrite1h = split1h;
    t.cacheWrite5m = std::max(split5m, cacheWrite - split1h);
  } else {
    t.cacheWrite5m = cacheWrite;
  }
  return Read::Counted;
}

}  // namespace

TokenCounts FileUsage::total() const {
  TokenCounts t;
  for (const UsageBucket& b : buckets) t += b.tokens;
  return t;
}

TokenCounts SessionUsage::total() const {
  TokenCounts t;
  for (const UsageBucket& b : buckets) t += b.tokens;
  return t;
}

SessionUsage sessionUsage(const FileUsage& own, const std::vector<FileUsage>& subagents,
                          std::string_view fileName, std::string_view sessionID) {
  SessionUsage out;
  std::map<std::tuple<std::int64_t, std::string_view>, TokenCounts> sums;
  for (const UsageBucket& b : own.buckets) sums[{b.hour, b.model}] += b.tokens;
  out.uncounted = own.uncounted;
  for (const FileUsage& part : subagents) {
    for (const UsageBucket& b : part.buckets) sums[{b.hour, b.model}] += b.tokens;
    out.subagents += part.total();
    out.uncounted = out.uncounted || part.uncounted;
  }
  out.buckets.reserve(sums.size());
  for (const auto& [key, tokens] : sums) {
    out.buckets.push_back({std::get<0>(key), std::string(std::get<1>(key)), tokens});
  }
  if (fileName.substr(0, 6) == "agent-" && !own.sessionId.empty() && own.sessionId != sessionID) {
    out.partOf = own.sessionId;
  }
  return out;
}

void UsageCounter::reset() {
  replies_.clear();
  byKey_.clear();
  uncounted_ = false;
  sessionId_.clear();
  linesLookedAt_ = 0;
}

void UsageCounter::line(std::string_view line, const LineFacts& f) {
  if (sessionId_.empty() && linesLookedAt_ < kSessionIdLines) {
    ++linesLookedAt_;
    const std::string_view id = stringAfter(line, "\"sessionId\":\"", 0);
    if (!id.empty()) sessionId_ = id;
  }
  if (!f.assistant) return;
  const ReplyParts r = walk(line);
  if (r.type != "assistant" || r.usage.empty() || r.model == "<synthetic>") return;

  TokenCounts t;
  const Read got = readUsage(r.usage, t);
  if (got == Read::Odd) uncounted_ = true;
  if (got != Read::Counted) return;

  std::int64_t hour = kNoHour;
  Instant at;
  if (!r.timestamp.empty() && parseRFC3339(r.timestamp, at)) {
    hour = at.sec >= 0 ? at.sec / 3600 : (at.sec - 3599) / 3600;
  }
  const std::string_view model = r.model, id = r.id, request = r.requestId;
  if (id.empty() || request.empty()) {
    replies_.push_back({hour, std::string(model), t});
    return;
  }
  key_.assign(id);
  key_ += '\n';
  key_ += request;
  const auto [it, added] = byKey_.try_emplace(key_, replies_.size());
  if (added) {
    replies_.push_back({hour, std::string(model), t});
    return;
  }
  TokenCounts& was = replies_[it->second].tokens;
  was.input = std::max(was.input, t.input);
  was.output = std::max(was.output, t.output);
  was.cacheWrite5m = std::max(was.cacheWrite5m, t.cacheWrite5m);
  was.cacheWrite1h = std::max(was.cacheWrite1h, t.cacheWrite1h);
  was.cacheRead = std::max(was.cacheRead, t.cacheRead);
}

FileUsage UsageCounter::finish() {
  FileUsage out;
  out.uncounted = uncounted_;
  out.sessionId = std::move(sessionId_);
  std::map<std::tuple<std::int64_t, std::string_view>, TokenCounts> sums;
  for (const Reply& r : replies_) sums[{r.hour, r.model}] += r.tokens;
  out.buckets.reserve(sums.size());
  for (const auto& [key, tokens] : sums) {
    out.buckets.push_back({std::get<0>(key), std::string(std::get<1>(key)), tokens});
  }
  reset();
  return out;
}

bool countFileUsage(const std::string& path, FileUsage& out) {
  platform::InputFile file;
  if (file.open(path)) return false;
  LineReader reader(file);
  UsageCounter counter;
  std::string_view line;
  while (reader.next(line)) {
    const LineFacts f = classifyLine(line);
    if (countsForSession(f)) counter.line(line, f);
  }
  if (reader.failed()) return false;
  out = counter.finish();
  return true;
}

}  // namespace korvel::history
