/*
 * Walks a session file from start to end and hands its whole lines to a callback. The line reader
 * supplies runs of lines, which are split at line ends into pieces, and the stop flag is looked at
 * before each run and between pieces.
 */
#include "history/search_reader.h"

#include <cstring>
#include <string_view>

#include "platform/fs.h"

namespace korvel::history {

// A read may give fewer bytes than asked, so the loop asks for the rest. On false, `buf` may be
// partly filled.
bool readExactly(platform::InputFile& file, std::uint64_t offset, char* buf, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const long long r = file.readAt(offset + got, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

ReadOutcome BlockReader::read(platform::InputFile& file, const std::atomic<bool>& stop, const Each& each) {
  LineReader reader(file);
  std::string_view run;
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return ReadOutcome::Stopped;
    if (!reader.nextRun(run)) break;
    if (reader.cut()) continue;
    // In pieces of whole lines of about kPiece bytes (a longer line whole),
    // the stop flag looked at between them.
    const char* p = run.data();
    const std::uint64_t base = reader.lastOffset();
    for (std::size_t at = 0; at < run.size();) {
      std::size_t end = run.size();
      if (end - at > kPiece) {
        end = afterLastLineEnd(p, at, at + kPiece);
        if (end == at) {
          // No line ends within kPiece bytes: a 300 KiB line is searched on from its 256 KiB mark
          // and handed on whole.
          const void* nl = std::memchr(p + at + kPiece, '\n', run.size() - at - kPiece);
          end = nl == nullptr ? run.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1;
        }
      }
      if (at > 0 && stop.load(std::memory_order_relaxed)) return ReadOutcome::Stopped;
      each(p + at, end - at, base + at);
      at = end;
    }
  }
  // The loop ends the same way at the file's end and on a read error; only failed() tells them
  // apart.
  return reader.failed() ? ReadOutcome::Unreadable : ReadOutcome::Read;
}

}  // namespace korvel::history
