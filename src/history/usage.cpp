/*
 * Turns the lines of a transcript into token sums per hour and model, then merges a session's sums
 * with its sub-agents'. countFileUsage feeds classified lines to a UsageCounter, whose reply()
 * keeps one entry per reply and whose finish() folds the entries into sorted buckets and empties
 * the counter. sessionUsage takes those results and relies on their order to skip the merge when
 * there are no sub-agents. The token readers report a missing value apart from an unusable one,
 * because only the latter marks the file as uncounted.
 */
#include "history/usage.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>

#include "history/line_reader.h"
#include "history/reply_skim.h"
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
  // The length includes both quotes, so `"abc"` gives 5 and the three characters inside are
  // returned. A lone opening quote fails the first test.
  if (len < 2 || line[quote + len - 1] != '"') return {};
  return line.substr(quote + 1, len - 2);
}

// The string value of the first `key` (written `"key":"`) at or after
// `from`, raw.
std::string_view stringAfter(std::string_view line, std::string_view key, std::size_t from) {
  const std::size_t at = line.find(key, from);
  if (at == npos) return {};
  // `key` ends with the value's opening quote, so its last character is where rawString must
  // start.
  return rawString(line, at + key.size() - 1);
}

enum class Value { Absent, Counted, Odd };

// One token value as written: a whole number from 0 to kMaxTokens counts.
Value tokenValue(std::string_view raw, std::int64_t& out) {
  if (raw.empty() || raw == "null") return Value::Absent;
  std::int64_t v = 0;
  const auto [end, err] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // The number must fill the whole text: 12.5 stops at the point and is Odd, as is a value too
  // large for 64 bits. `out` is written only for a counted value, so otherwise the caller's zero
  // stays.
  if (err != std::errc() || end != raw.data() + raw.size() || v < 0 || v > kMaxTokens) return Value::Odd;
  out = v;
  return Value::Counted;
}

enum class Read { None, Counted, Odd };

// The tokens of a reply's usage object.
Read readUsage(const ReplyParts& r, TokenCounts& t) {
  std::int64_t cacheWrite = 0, split5m = 0, split1h = 0;
  // Building this array also fills `t`, so after an Odd result `t` may be half filled and must not
  // be used.
  const Value v[] = {tokenValue(r.tokens[kInputTokens], t.input), tokenValue(r.tokens[kOutputTokens], t.output),
                     tokenValue(r.tokens[kCacheWriteTokens], cacheWrite),
                     tokenValue(r.tokens[kCacheReadTokens], t.cacheRead)};
  // Some keys may be missing, and they count as zero; only when all four are is there nothing to
  // count. The split values are not consulted here.
  if (std::all_of(std::begin(v), std::end(v), [](Value x) { return x == Value::Absent; })) return Read::None;
  if (std::any_of(std::begin(v), std::end(v), [](Value x) { return x == Value::Odd; })) return Read::Odd;
  const Value a = tokenValue(r.tokens[k5mTokens], split5m);
  const Value b = tokenValue(r.tokens[k1hTokens], split1h);
  if (a == Value::Odd || b == Value::Odd) return Read::Odd;
  if (a == Value::Counted || b == Value::Counted) {
    // What the split leaves out of the total is written at the 5-minute rate.
    t.cacheWrite1h = split1h;
    // With a total of 1000 and a split of 500 and 300, the 5-minute part becomes max(500, 700) =
    // 700. With no total it is max(500, -300) = 500, so the split stands by itself.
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
  out.uncounted = own.uncounted;
  const auto before = [](const UsageBucket& a, const UsageBucket& b) {
    return std::tie(a.hour, a.model) < std::tie(b.hour, b.model);
  };
  if (subagents.empty() &&
      std::adjacent_find(own.buckets.begin(), own.buckets.end(), [&](const UsageBucket& a, const UsageBucket& b) {
        // Finds a neighbouring pair that is equal or out of order; either one needs the merge
        // below.
        return !before(a, b);
      }) == own.buckets.end()) {
    out.buckets = own.buckets;  // already one bucket per hour and model, in order
  } else {
    // The keys view model names held by `own` and `subagents`, which outlive the map; the strings
    // are copied only into the result.
    std::map<std::tuple<std::int64_t, std::string_view>, TokenCounts> sums;
    for (const UsageBucket& b : own.buckets) sums[{b.hour, b.model}] += b.tokens;
    for (const FileUsage& part : subagents) {
      for (const UsageBucket& b : part.buckets) sums[{b.hour, b.model}] += b.tokens;
      out.subagents += part.total();
      out.uncounted = out.uncounted || part.uncounted;
    }
    out.buckets.reserve(sums.size());
    for (const auto& [key, tokens] : sums) {
      out.buckets.push_back({std::get<0>(key), std::string(std::get<1>(key)), tokens});
    }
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

void UsageCounter::lookForSession(std::string_view line) {
  // Lines of every kind passed in use up this limit, not just assistant records, and the first ID
  // found ends the search.
  if (sessionId_.empty() && linesLookedAt_ < kSessionIdLines) {
    ++linesLookedAt_;
    const std::string_view id = stringAfter(line, "\"sessionId\":\"", 0);
    if (!id.empty()) sessionId_ = id;
  }
}

void UsageCounter::line(std::string_view line, const LineFacts& f) {
  lookForSession(line);
  if (!f.assistant) return;
  ReplyParts r;
  if (!ReplySkim().read(line, r)) {
    uncounted_ = true;  // an assistant record korvel cannot follow
    return;
  }
  reply(r);
}

void UsageCounter::line(std::string_view line, const LineFacts& f, const ReplyParts& parts) {
  lookForSession(line);
  if (f.assistant) reply(parts);
}

void UsageCounter::reply(const ReplyParts& r) {
  if (r.type != "assistant" || !r.usage || r.model == "<synthetic>") return;

  TokenCounts t;
  const Read got = readUsage(r, t);
  if (got == Read::Odd) uncounted_ = true;
  if (got != Read::Counted) return;

  std::int64_t hour = kNoHour;
  Instant at;
  if (!r.timestamp.empty() && parseRFC3339(r.timestamp, at)) {
    // Division truncates toward zero, so times before 1970 are shifted to round down: -1 gives
    // -3600 / 3600 = -1, not hour 0.
    hour = at.sec >= 0 ? at.sec / 3600 : (at.sec - 3599) / 3600;
  }
  const std::string_view model = r.model, id = r.id, request = r.requestId;
  if (id.empty() || request.empty()) {
    replies_.push_back({hour, std::string(model), t});
    return;
  }
  key_.assign(id);
  // The separator keeps pairs such as "ab" + "c" and "a" + "bc" apart.
  key_ += '\n';
  key_ += request;
  // The index stored is the one the push_back below fills, so nothing may be added in between. An
  // index stays valid when the vector grows, where a pointer would not.
  const auto [it, added] = byKey_.try_emplace(key_, replies_.size());
  if (added) {
    replies_.push_back({hour, std::string(model), t});
    return;
  }
  // Records with output counts 5 and then 120 leave 120, not 125. Hour and model stay those of the
  // first record.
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
  // The map yields one bucket per hour and model in ascending order, with kNoHour first. Its keys
  // view strings in `replies_`, so reset() has to wait until the buckets are built.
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
  // An Error converts to true when it is set, so this returns on failure.
  if (file.open(path)) return false;
  LineReader reader(file);
  UsageCounter counter;
  std::string_view line;
  while (reader.next(line)) {
    const LineFacts f = classifyLine(line);
    if (countsForSession(f)) counter.line(line, f);
  }
  // The loop also ends on a read failure, so this is checked before `out` is assigned; on false
  // the caller's value is untouched.
  if (reader.failed()) return false;
  out = counter.finish();
  return true;
}

}  // namespace korvel::history
