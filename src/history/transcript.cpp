/*
 * Gives access by number to the lines of a session file that may still be growing. A scan stores
 * the start and end offsets of non-empty lines in starts_ and ends_, which must stay equally long,
 * and readLine fetches the bytes only when asked. refresh scans just what was appended; once the
 * state has left Readable, only open brings it back. forEachLine uses no index and streams the
 * file through a LineReader.
 */
#include "history/transcript.h"

#include <algorithm>
#include <cstring>

#include "history/line_reader.h"

namespace korvel::history {

namespace {

constexpr std::size_t kChunk = 1u << 20;

}  // namespace

Error Transcript::open(const std::string& path) {
  path_ = path;
  starts_.clear();
  ends_.clear();
  end_ = 0;
  openTail_ = false;
  state_ = TranscriptState::Readable;
  if (Error e = file_.open(path)) return e;
  if (Error e = platform::fileIdentity(path, identity_)) return e;
  return indexFrom(0);
}

std::uint64_t Transcript::lineBytes(std::size_t i) const {
  return i < starts_.size() ? ends_[i] - starts_[i] : 0;
}

Error Transcript::indexFrom(std::uint64_t from) {
  std::string buf(kChunk, '\0');
  std::uint64_t pos = from;        // offset of buf[0] at the next read
  std::uint64_t lineStart = from;  // the line being scanned
  for (;;) {
    long long got = file_.readAt(pos, buf.data(), buf.size());
    if (got < 0) return Error("read " + path_);
    if (got == 0) break;
    const char* data = buf.data();
    const auto n = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at < n;) {
      const void* nl = std::memchr(data + at, '\n', n - at);
      if (!nl) break;
      const auto k = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
      std::uint64_t lineEnd = pos + k;
      // A carriage return before the line feed is not part of the line.
      if (lineEnd > lineStart && k > 0 && data[k - 1] == '\r') --lineEnd;
      if (lineEnd > lineStart) {
        starts_.push_back(lineStart);
        ends_.push_back(lineEnd);
      }
      lineStart = pos + k + 1;
      at = k + 1;
    }
    pos += n;
  }
  openTail_ = pos > lineStart;
  if (openTail_) {
    starts_.push_back(lineStart);
    ends_.push_back(pos);
  }
  end_ = pos;
  return {};
}

TranscriptState Transcript::refresh() {
  if (state_ != TranscriptState::Readable) return state_;
  platform::FileIdentity now;
  if (platform::fileIdentity(path_, now)) return state_ = TranscriptState::Gone;
  // Another file under the same path counts as Shrunk too, since the stored offsets mean nothing
  // in it.
  if (now.dev != identity_.dev || now.ino != identity_.ino ||
      now.size < static_cast<std::int64_t>(end_)) {
    return state_ = TranscriptState::Shrunk;
  }
  if (now.size > static_cast<std::int64_t>(end_)) {
    std::uint64_t from = end_;
    // The unfinished last line may have grown, so it is dropped and scanned again from its start.
    // If "e\n" follows the "cd" at 5 to 7, the line becomes 5 to 8 and keeps its number.
    if (openTail_) {
      from = starts_.back();
      starts_.pop_back();
      ends_.pop_back();
    }
    if (indexFrom(from)) return state_ = TranscriptState::Gone;
  }
  identity_ = now;
  return state_;
}

bool Transcript::readLine(std::size_t i, std::string& out) {
  out.clear();
  if (state_ != TranscriptState::Readable || i >= starts_.size()) return false;
  const std::uint64_t n = ends_[i] - starts_[i];
  // Refused before any memory is taken, and the state stays Readable: false alone does not mean
  // that the file changed.
  if (n > kMaxLineBytes) return false;
  out.resize(static_cast<std::size_t>(n));
  std::size_t have = 0;
  while (have < out.size()) {
    long long got = file_.readAt(starts_[i] + have, out.data() + have, out.size() - have);
    if (got <= 0) {
      out.clear();
      // Short of what was indexed: the file was cut (or could not be read).
      refresh();
      // refresh may find nothing wrong, yet the read failed, so the state is set here.
      if (state_ == TranscriptState::Readable) state_ = got < 0 ? TranscriptState::Gone
                                                                : TranscriptState::Shrunk;
      return false;
    }
    have += static_cast<std::size_t>(got);
  }
  return true;
}

// With `upTo` 7, an uncut line that takes the reader to 8 is still passed on, while one that takes
// it to 9 ends the loop.
Error forEachLine(const std::string& path, std::uint64_t upTo, const std::atomic<bool>* cancel,
                  const std::function<void(std::string_view line, bool tooLong)>& each) {
  platform::InputFile file;
  if (Error e = file.open(path)) return e;
  LineReader reader(file);
  std::string_view line;
  // Lines that end within the first `upTo` bytes; a line cut by the reader
  // counts where it starts.
  while (reader.consumed() < upTo && reader.next(line)) {
    // Cancelling returns no error, so the caller has to look at its own flag to tell it from a
    // full pass.
    if (cancel && cancel->load(std::memory_order_relaxed)) return {};
    if (reader.cut()) {
      each({}, true);
    } else if (!line.empty()) {
      // Past `upTo` but for its line end: the line as indexed.
      if (reader.consumed() > upTo + 1) break;
      each(line, false);
    }
  }
  // next gives false both at the end of the file and on a read error; this tells them apart.
  if (reader.failed()) return Error("read " + path);
  return {};
}

}  // namespace korvel::history
