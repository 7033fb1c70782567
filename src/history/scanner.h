#pragma once
// The session file scanner: turns one session file of claude's store into a
// `Session` by byte-pattern tests on each line, decoding only the few string
// values it takes, and reading at most about 500 lines.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/line_reader.h"
#include "history/session.h"
#include "platform/fs.h"

namespace korvel::history {

// Line tests (bytes only; a line need not be valid JSON).
bool hasType(std::string_view line);
bool matchType(std::string_view line, std::string_view typeName);
bool matchSubtype(std::string_view line, std::string_view subName);

// Finds the first `prefix` (which ends with the value's opening quote) and
// decodes the JSON string from that quote. `out` is left alone on failure.
bool extractField(std::string_view line, std::string_view prefix, std::string& out);
// Decodes the JSON string `data` begins with.
bool extractJSONString(std::string_view data, std::string& out);
// Index just past the closing quote of the string `data` begins with (its
// length when there is none).
std::size_t findStringEnd(std::string_view data);

// Everything scanSessionFile needs to know of a line, found in one pass.
// Every pattern the scanner uses, except the tool-result mark, holds `":`,
// so walking the line's `":` pairs and comparing the bytes around each one
// finds exactly the occurrences the byte searches above would find.
struct LineFacts {
  static constexpr std::size_t npos = std::string_view::npos;
  bool hasType = false;         // hasType(line)
  bool queueOperation = false;  // matchType(line, "queue-operation")
  bool customTitle = false;     // matchType(line, "custom-title")
  bool user = false;            // matchType(line, "user")
  bool assistant = false;       // matchType(line, "assistant")
  bool awaySummary = false;     // matchSubtype(line, "away_summary")
  bool meta = false;            // holds "\"isMeta\":true"
  // Holds "\"tool_use_id\":". When false the line may still hold the mark
  // without a colon after it: a byte search decides.
  bool toolResult = false;
  // Index of the opening quote of the first value of each compact key, or npos.
  std::size_t cwd = npos, timestamp = npos, customTitleValue = npos, content = npos;
};
LineFacts classifyLine(std::string_view line);

// Where a line's quote-colon pairs stand: the index of every ':' that
// directly follows a '"', from index 2 on, in increasing order.
class QuoteColons {
 public:
  const std::uint32_t* begin() const { return pos_.data(); }
  const std::uint32_t* end() const { return pos_.data() + count_; }
  std::size_t size() const { return count_; }
  void clear() { count_ = 0; }

  void push(std::uint32_t at) {
    *room(1) = at;
    ++count_;
  }
  // Room for `more` entries past the last; commit(w) takes those up to w.
  std::uint32_t* room(std::size_t more) {
    if (pos_.size() - count_ < more) grow(more);
    return pos_.data() + count_;
  }
  void commit(const std::uint32_t* w) { count_ = static_cast<std::size_t>(w - pos_.data()); }

 private:
  void grow(std::size_t more);
  std::vector<std::uint32_t> pos_;
  std::size_t count_ = 0;
};
QuoteColons quoteColonsOf(std::string_view line);
// classifyLine(line) with the line's pairs already found.
LineFacts classifyLine(std::string_view line, const QuoteColons& pairs);

// Whether a line counts for its session at all: one with a type that is no
// queue operation (a prompt typed ahead, recorded again as the message it
// becomes).
inline bool countsForSession(const LineFacts& f) { return f.hasType && !f.queueOperation; }

// What one line that counts for its session (countsForSession) adds to a conversation's times and
// message count: its timestamp widens [start, end]; a user record that is
// neither a tool result nor meta, and an assistant record, is a message
// and counts. The scanner applies it to the lines it reads, the index
// refresh to every line of a file (session_facts.h), so that both count
// alike. `scratch` holds a decoded timestamp.
enum class LineRole { Other, UserOther, UserMessage, Assistant };
LineRole tallyLine(std::string_view line, const LineFacts& f, Instant& start, Instant& end,
                   std::int64_t& messages, std::string& scratch);

// The text of a user message in `line`, or empty.
std::string extractUserMsg(std::string_view line);

// The next line of `reader` (see LineReader), with its quote-colon pairs
// found in the same pass; for a cut line, the pairs of its head.
bool nextLine(LineReader& reader, std::string_view& line, QuoteColons& pairs);

// None when the file cannot be opened. A returned session may lack a Cwd or
// messages (the caller drops it: a session has both). Queue operations
// (what the user typed while claude was busy or starting) are passed over. A line longer than LineReader::kMaxLine
// is taken for what its head says, and the reading goes on past it.
std::optional<Session> scanSessionFile(const std::string& path, const std::string& sessionID);

// What the scanner read: counted over every scanSessionFile and
// extractMessagesForSummary call, for the benchmarks.
struct ScanIOStats {
  std::uint64_t filesOpened = 0;
  std::uint64_t bytesRead = 0;      // bytes read from the files
  std::uint64_t bytesConsumed = 0;  // bytes of the lines the scanner looked at
};
ScanIOStats scanIOStats();
// Adds what `reader` read and looked at to the counts.
void countScanIO(const LineReader& reader);
void resetScanIOStats();

}  // namespace korvel::history
