#pragma once
// What the whole of a session file says of its conversation, where the
// scanner reads only its first lines: the number of messages, the time
// of its last record and the tokens its replies used (usage.h). The index refresh (search.h), which reads every
// changed session file whole, finds them and keeps them beside the search
// index in one file of korvel's own, each with the identity of the session
// file it was found in; they hold only while the file keeps that identity.
//
// The file, written whole and atomically, is text:
//   "korvel session facts 2\n"
//   per session file, one line of fields parted by one space:
//     dev ino size mtime-seconds mtime-nanoseconds messages
//     last-seconds last-nanoseconds last-offset uncounted buckets path
//   (the path last, to the line's end; a path holding a line break is not
//   kept), then a line "s SESSION-ID" where its records name a session,
//   then `buckets` lines of its usage:
//     u hour input output cache-write-5m cache-write-1h cache-read model
//   (the model last, to the line's end). A file with another first line
//   (an older korvel's), or any line that does not read so, is not used:
//   the refresh reads the files again and writes it anew.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "history/session.h"
#include "history/usage.h"
#include "platform/fs.h"

namespace korvel::history {

struct SessionFacts {
  // Counted as the scanner counts them (tallyLine, scanner.h).
  std::int64_t MsgCount = 0;
  // The latest timestamp of a record, as the scanner takes EndTime; the
  // zero instant when no record has one.
  Instant EndTime;
  FileUsage usage;
  friend bool operator==(const SessionFacts& a, const SessionFacts& b) {
    return a.MsgCount == b.MsgCount && a.EndTime.sameInstant(b.EndTime) &&
           a.EndTime.offset == b.EndTime.offset && a.usage == b.usage;
  }
};

// The facts of a session file as it was (`identity`) when they were found.
struct StoredFacts {
  platform::FileIdentity identity;
  SessionFacts facts;
  friend bool operator==(const StoredFacts&, const StoredFacts&) = default;
};

// By session file path.
using FactsMap = std::unordered_map<std::string, StoredFacts>;

// The facts file in the search index's directory `indexDir`.
std::string sessionFactsPath(const std::string& indexDir);

std::string encodeSessionFacts(const FactsMap& facts);
// False (and `out` empty) unless `bytes` are a whole facts file.
bool decodeSessionFacts(std::string_view bytes, FactsMap& out);

// The facts kept in `indexDir`; empty when there are none that can be read.
FactsMap loadSessionFacts(const std::string& indexDir);
// Writes them, for the owner only; a failure is left alone (the next
// refresh reads the files again).
void saveSessionFacts(const std::string& indexDir, const FactsMap& facts);

}  // namespace korvel::history
