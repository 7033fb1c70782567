#pragma once
// One line of a session file decoded into what a reader of the conversation
// sees: the user's messages, claude's replies, tool calls and their results,
// and summaries as dividers. This is the one decoder of conversation content;
// the full-text search and the session reader both go through it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "history/session.h"

namespace korvel::history {

enum class EntryKind { User, Assistant, ToolCall, ToolResult, Divider };

// One piece of a conversation as a reader shows it.
struct Entry {
  EntryKind kind = EntryKind::User;
  // User/Assistant: the message text, decoded from JSON (escapes undone; it
  // may hold control characters: callers make it printable). ToolCall: the
  // main argument (command, file path, pattern, url, description...).
  // ToolResult: the result's text. Divider: the summary or compaction text.
  std::string text;
  std::string tool;      // ToolCall: the tool's name
  std::size_t size = 0;  // ToolResult: size of the result text in bytes
};

enum class LineStatus {
  Entries,     // a record with something to show (`entries` is not empty)
  LeftOut,     // a known record kind that is not shown (thinking only, meta,
               // command wrappers, system notes, snapshots, titles...)
  Unreadable,  // not a JSON object, or a record kind korvel does not know
};

struct DecodedLine {
  LineStatus status = LineStatus::Unreadable;
  Instant time;                // the record's timestamp; zero when it has none
  std::vector<Entry> entries;  // in the order of the record's content blocks
};

// Never throws. The user entries are what the scanner takes for a user
// message: meta records are left out, and so are the wrappers claude's CLI
// writes around commands and notices (isCommandWrapper).
DecodedLine decodeLine(std::string_view line);

// Where a user text stands in its record: the message content itself, or a
// text block of a content list.
enum class UserTextForm { Content, TextBlock };

// A user text that is a wrapper rather than something the user said: as
// the whole content, one that starts with "<command", "<system-reminder" or
// "[Request interrupted"; as a text block, one that starts with "Base
// directory" (a skill's preamble).
bool isCommandWrapper(std::string_view text, UserTextForm form);
// Whether a text that begins with `start` may be such a wrapper: `start`
// begins one's mark, or is begun by one.
bool mayBeCommandWrapper(std::string_view start, UserTextForm form);

}  // namespace korvel::history
