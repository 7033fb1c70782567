#pragma once
// A session file opened for reading at any line: the byte offsets of its
// lines, found once by one pass over the file, and each line read back on
// demand. Nothing of the file's content is held beyond the line asked for,
// so a file of hundreds of megabytes costs eight bytes a line.
//
// The file is only read. Between reads it may grow (a session still being
// written: the new lines are indexed by `refresh`), shrink or disappear; a
// line that the file no longer holds as indexed is never handed out.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "history/line_reader.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace korvel::history {

// Where the file stands against its index.
enum class TranscriptState {
  Readable,  // every indexed line is still there
  Gone,      // the file cannot be opened or read any more
  Shrunk,    // the file is shorter than indexed, or another file took its name
};

class Transcript {
 public:
  // A line longer than this is not read (see `readLine`): the one limit of
  // every line reader (see LineReader), past which a line is shown as left out.
  static constexpr std::uint64_t kMaxLineBytes = LineReader::kMaxLine;

  // Indexes `path` from its start. Empty lines are not lines of the index.
  Error open(const std::string& path);

  const std::string& path() const { return path_; }
  std::size_t lineCount() const { return starts_.size(); }
  // Bytes of line `i`, its line ending left out.
  std::uint64_t lineBytes(std::size_t i) const;
  // The offset of the end of the indexed part of the file.
  std::uint64_t indexedBytes() const { return end_; }

  // Compares the file with the index: Gone or Shrunk as above (and then for
  // good); when it has grown, the lines it gained are indexed (a last line
  // without its line ending is indexed again once it is complete).
  TranscriptState refresh();
  TranscriptState state() const { return state_; }

  // Line `i` into `out`, without its line ending. False (and `out` empty)
  // when the line is longer than kMaxLineBytes, or when the file no longer
  // holds it as indexed, which also sets the state.
  bool readLine(std::size_t i, std::string& out);

 private:
  // Indexes from `from` to the end of the file, as far as it can be read.
  Error indexFrom(std::uint64_t from);

  std::string path_;
  platform::InputFile file_;
  platform::FileIdentity identity_;
  std::vector<std::uint64_t> starts_;  // the offset of each line
  std::vector<std::uint64_t> ends_;    // its end, the line ending left out
  std::uint64_t end_ = 0;              // bytes indexed
  bool openTail_ = false;              // the last line had no line ending
  TranscriptState state_ = TranscriptState::Readable;
};

// Reads `path` line by line (by LineReader) from its start and calls
// `each(line)` for each non-empty line that ends within the first `upTo`
// bytes (a line longer than kMaxLineBytes is handed over empty with
// `tooLong` set). Stops early when `cancel` becomes
// true. Holds one line at a time.
Error forEachLine(const std::string& path, std::uint64_t upTo, const std::atomic<bool>* cancel,
                  const std::function<void(std::string_view line, bool tooLong)>& each);

}  // namespace korvel::history
