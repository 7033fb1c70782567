#pragma once
// What a session's replies used: tokens by kind and by model, as claude
// records them on each assistant record (`message.usage`, `message.model`).
//
// A reply streamed in several records repeats its usage on each, the early
// ones with a partial output count: each (`message.id`, `requestId`) reply
// counts once, with the largest figure each of its records gave; a record
// without those identifiers counts on its own. Records without a usage
// object, of the `<synthetic>` model, or whose usage has none of the token
// keys are passed over; a token value that is not a whole number (or not a
// believable one) leaves its record uncounted and marks the file as having
// such records.
//
// Counted per file, in hour buckets (hours since the Unix epoch, UTC, of the
// reply's first record), so that days can be drawn in any time zone.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel::history {

struct LineFacts;   // scanner.h
struct ReplyParts;  // reply_skim.h

struct TokenCounts {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cacheWrite5m = 0;  // cache writes at the 5-minute rate (and those not split)
  std::int64_t cacheWrite1h = 0;  // cache writes at the 1-hour rate
  std::int64_t cacheRead = 0;

  std::int64_t cacheWrite() const { return cacheWrite5m + cacheWrite1h; }
  std::int64_t total() const { return input + output + cacheWrite() + cacheRead; }
  bool empty() const { return total() == 0; }
  TokenCounts& operator+=(const TokenCounts& o) {
    input += o.input;
    output += o.output;
    cacheWrite5m += o.cacheWrite5m;
    cacheWrite1h += o.cacheWrite1h;
    cacheRead += o.cacheRead;
    return *this;
  }
  friend bool operator==(const TokenCounts&, const TokenCounts&) = default;
};

// A reply with no timestamp has this hour.
constexpr std::int64_t kNoHour = INT64_MIN;

struct UsageBucket {
  std::int64_t hour = kNoHour;  // hours since the Unix epoch (UTC)
  std::string model;            // as written; empty when the record names none
  TokenCounts tokens;
  friend bool operator==(const UsageBucket&, const UsageBucket&) = default;
};

// What one file's replies used.
struct FileUsage {
  std::vector<UsageBucket> buckets;  // by hour, then model
  bool uncounted = false;            // some records had values that could not be counted
  // The session the file's records name ("sessionId" of the first record
  // that has one, among its first lines); for a flat sub-agent file, the
  // session it belongs to.
  std::string sessionId;
  TokenCounts total() const;
  friend bool operator==(const FileUsage&, const FileUsage&) = default;
};

// What a listed session used: its own file's replies and its sub-agents'.
struct SessionUsage {
  std::vector<UsageBucket> buckets;  // the file's and its sub-agents', by hour then model
  TokenCounts subagents;             // of the total, the sub-agents' share
  bool uncounted = false;            // some records could not be counted
  // A flat sub-agent file (agent-*.jsonl) listed as a session of its own:
  // the session its records name, whose cost it is part of. Empty otherwise.
  std::string partOf;
  TokenCounts total() const;
  friend bool operator==(const SessionUsage&, const SessionUsage&) = default;
};

// The usage of a session file `fileName` (its last path element), listed
// with the ID `sessionID`, and of its sub-agents' transcripts.
SessionUsage sessionUsage(const FileUsage& own, const std::vector<FileUsage>& subagents,
                          std::string_view fileName, std::string_view sessionID);

// Counts the lines of one file, one after another.
class UsageCounter {
 public:
  void reset();
  // One line that counts for its session, classified (scanner.h).
  void line(std::string_view line, const LineFacts& f);
  // The same line with its reply parts read already (of an assistant
  // record, by a ReplySkim reading that did not give up).
  void line(std::string_view line, const LineFacts& f, const ReplyParts& parts);
  FileUsage finish();

 private:
  void lookForSession(std::string_view line);
  void reply(const ReplyParts& r);

  struct Reply {
    std::int64_t hour;
    std::string model;
    TokenCounts tokens;
  };
  std::vector<Reply> replies_;
  std::unordered_map<std::string, std::size_t> byKey_;  // message id + '\n' + request id
  bool uncounted_ = false;
  std::string sessionId_;
  // The session a file names is looked for in its first lines only.
  static constexpr int kSessionIdLines = 64;
  int linesLookedAt_ = 0;
  std::string key_;
  std::string scratch_;
};

// The usage of one whole file, read with the scanner's line rules; false
// when it cannot be read.
bool countFileUsage(const std::string& path, FileUsage& out);

}  // namespace korvel::history
