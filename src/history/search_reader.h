#pragma once
// How the content search reads a session file: through the line reader
// every reader of session files shares (line_reader.h), in runs of whole
// lines.
//
// Guarantee: every line of the file up to kMaxLine bytes is handed on
// whole, exactly once, in order, with its file offset. A longer line, which
// the line reader hands as its head, is passed over: a head is no JSON
// record whose texts could be told apart, and what fills such a line is
// almost always image data or a huge tool output. The reader shows such a
// line as left out, so the search finds what the reader shows. A worker
// holds at most about kMaxLine bytes of a file. All of the search's reading
// of a session file's lines is here (a hit line's read-back for its snippet aside).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "history/line_reader.h"

namespace korvel::platform {
class InputFile;
}

namespace korvel::history {

enum class ReadOutcome { Read, Unreadable, Stopped };

class BlockReader {
 public:
  // The longest line searched: the one limit of every line reader.
  static constexpr std::size_t kMaxLine = LineReader::kMaxLine;

  // each(bytes, size, offset): complete lines, each ended by '\n' but
  // perhaps the last, the first at `offset` in the file.
  using Each = std::function<void(const char*, std::size_t, std::uint64_t)>;

  // The most bytes handed at once, but for one longer line: the stop flag
  // is looked at between pieces.
  static constexpr std::size_t kPiece = 256u << 10;

  // Reads `file` from its start to its end and hands `each` its lines, in
  // runs of at most kPiece bytes (or one longer line). Stopped as soon as
  // `stop` is set (checked between runs); Unreadable on a read error.
  ReadOutcome read(platform::InputFile& file, const std::atomic<bool>& stop, const Each& each);
};

// Reads `n` bytes at `offset`: false on an error or a file that ends first.
bool readExactly(platform::InputFile& file, std::uint64_t offset, char* buf, std::size_t n);

}  // namespace korvel::history
