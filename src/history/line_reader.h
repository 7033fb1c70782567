#pragma once
// Reading a session file line by line: the one reader every part of korvel
// that goes through a session file's lines in order uses (the scanner, the
// summary's message extraction, the reader's count of unreadable lines and
// the search, which takes runs of lines), with one rule for a line too long
// to hold.
//
// Guarantee: every byte of the file belongs to exactly one line handed out,
// in order, until the end of the file or a read error. Lines end at '\n'; a
// '\r' before it is dropped; a last line without '\n' counts. A line of up
// to kMaxLine bytes (its line end left out) is handed whole. A longer line
// is handed as its head, its first kMaxLine bytes, with `cut()` true; the
// rest of it is read past (never held) and the next call goes on with the
// next line. An over-long line therefore never ends the reading, and never
// costs more than kMaxLine bytes of memory.
//
// The limit, 16 MiB: every line korvel shows or searches must fit in it
// whole, and the reader decodes a line into several times its size. claude
// writes a pasted image into the message's line as base64 (an image of the
// API's 5 MB limit takes 6.7 MB), so one or two screenshots make lines of
// several MB that must still be shown and searched; beyond 16 MiB a line is
// almost only image data or a huge tool output, whose head says what the
// record is (its type, its working directory, the text before its first
// image), which is all the scanner needs of it.
//
// Speed: the bytes are read in large pieces into a pooled 1 MiB buffer that
// readers hand on to later readers when they finish, so reading many files
// costs neither allocations nor copies of long lines. Only a line longer
// than the buffer makes its reader take a larger one of its own (doubling,
// up to kMaxLine), given back as soon as the lines are short again. Every
// read lands at a buffer address with the same offset modulo kAlign as its
// file offset: the kernel copies out of the page cache several times slower
// into a destination that is not so aligned.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/fs.h"

namespace korvel::history {

// The place after the last '\n' of p[from, to), or `from` when there is
// none.
std::size_t afterLastLineEnd(const char* p, std::size_t from, std::size_t to);

class LineReader {
 public:
  static constexpr std::size_t kMaxLine = 16u << 20;
  static constexpr std::size_t kFirstRead = 16 * 1024;
  static constexpr std::size_t kReadSize = 64 * 1024;
  static constexpr std::size_t kAlign = 64;
  // The pooled buffer's size: lines up to about 1 MiB need no other.
  static constexpr std::size_t kWindow = 1024 * 1024;
  static constexpr std::size_t kCapacity = kWindow + kAlign;
  // Bytes of a line held at most: enough to tell a line of kMaxLine bytes
  // and its "\r\n" from a longer one.
  static constexpr std::size_t kHold = kMaxLine + 2;

  explicit LineReader(platform::InputFile& file);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line (valid until the next call); false when reading has ended.
  bool next(std::string_view& line) {
    return next(line, [](const char* buf, std::size_t, std::size_t from, std::size_t end) {
      const void* nl = std::memchr(buf + from, '\n', end - from);
      return nl == nullptr ? end : static_cast<std::size_t>(static_cast<const char*>(nl) - buf);
    });
  }
  // The same, with `findEnd(buf, lineStart, from, end)` giving the index of
  // the first '\n' in buf[from, end), or `end` when there is none: a caller
  // may look at the line's bytes in the same pass. It is called on each
  // byte of a line once, in order, up to the line's end (or, for a cut
  // line, up to the end of its head); the line starts at buf[lineStart],
  // which may move between calls (`from - lineStart` does not).
  template <typename FindEnd>
  bool next(std::string_view& line, FindEnd&& findEnd);

  // The lines read so far but not yet handed out, as one run of whole lines
  // (each with its '\n', but perhaps the last line of the file): at least
  // one line, valid until the next call; false when reading has ended. A
  // line longer than kMaxLine comes alone, as its head, with `cut()` true.
  // For readers that look through many lines at once.
  bool nextRun(std::string_view& run);

  // The last line handed out was longer than kMaxLine: `line` was its head.
  bool cut() const { return cut_; }
  // Bytes taken by the lines handed out so far, line ends included (for a
  // cut line, as far as it has been read past).
  std::uint64_t consumed() const { return consumed_; }
  // A read error ended the reading (the line it cut short is lost).
  bool failed() const { return failed_; }
  // The file offset of the line (or run) handed out last.
  std::uint64_t lastOffset() const { return lastOffset_; }
  // Bytes read from the file so far.
  std::uint64_t bytesRead() const { return offset_; }

  struct AlignedFree {
    void operator()(char* p) const;
  };
  using Buffer = std::unique_ptr<char[], AlignedFree>;
  static Buffer makeBuffer(std::size_t size = kCapacity);  // page-aligned

 private:
  bool fill();
  // Moves the unfinished line to the front of the buffer (or of another
  // buffer, when it needs more room) so that `want` more bytes fit.
  void makeRoom(std::size_t want);
  bool skipRest();
  void handOut(std::string_view& line, std::size_t len, std::size_t taken);

  platform::InputFile& file_;
  char* buf_ = nullptr;
  std::size_t capacity_ = kCapacity;
  Buffer own_;                // taken from the finished readers' buffers, or new
  Buffer large_;              // this reader's own, while a long line needs it
  std::uint64_t offset_ = 0;  // file offset of the next read
  std::size_t start_ = 0;     // first byte not yet handed out
  std::size_t end_ = 0;       // end of the bytes read
  std::size_t scan_ = 0;      // where the search for '\n' goes on
  bool done_ = false;
  bool eof_ = false;
  bool cut_ = false;
  bool failed_ = false;
  bool skipping_ = false;  // the rest of a cut line is still to be read past
  std::uint64_t consumed_ = 0;
  std::uint64_t lastOffset_ = 0;
};

inline void LineReader::handOut(std::string_view& line, std::size_t len, std::size_t taken) {
  line = std::string_view(buf_ + start_, len);
  lastOffset_ = consumed_;
  consumed_ += taken;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxLine) {
    line = line.substr(0, kMaxLine);
    cut_ = true;
  }
}

template <typename FindEnd>
bool LineReader::next(std::string_view& line, FindEnd&& findEnd) {
  if (done_) return false;
  cut_ = false;
  if (skipping_ && !skipRest()) {
    done_ = true;
    return false;
  }
  for (;;) {
    if (scan_ < end_) {
      const std::size_t pos = findEnd(static_cast<const char*>(buf_), start_, scan_, end_);
      if (pos < end_) {
        handOut(line, pos - start_, pos - start_ + 1);
        start_ = scan_ = pos + 1;
        return true;
      }
      scan_ = end_;
    }
    if (end_ - start_ >= kHold) {
      // No line end in kHold bytes: fill() reads no further, the rest of
      // the line is read past at the next call.
      handOut(line, kHold, kHold);
      start_ = scan_ = end_;
      skipping_ = true;
      return true;
    }
    if (!fill()) {
      if (done_ || !eof_ || start_ == end_) break;
      // The last line, without a line end.
      handOut(line, end_ - start_, end_ - start_);
      start_ = scan_ = end_;
      done_ = true;
      return true;
    }
  }
  done_ = true;
  return false;
}

}  // namespace korvel::history
