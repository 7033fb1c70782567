#pragma once
// How the content search reads a session file: in blocks through one
// buffer, handed on as runs of whole lines.
//
// Guarantee: every line of the file up to kMaxLine bytes is handed on
// whole, exactly once, in order, with its file offset; a longer line is
// left out whole (never handed on in part); a worker holds at most
// kMaxLine + 2 * kBlock bytes of a file. All of the search's reading of a
// session file's lines is here (the index's line read-back aside).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace korvel::platform {
class InputFile;
}

namespace korvel::history {

enum class ReadOutcome { Read, Unreadable, Stopped };

class BlockReader {
 public:
  // The longest line searched: a longer one is passed over (it is almost
  // always a pasted image or a huge tool output).
  static constexpr std::size_t kMaxLine = 4 * 1024 * 1024;
  // Bytes read from a file at a time.
  static constexpr std::size_t kBlock = 256 * 1024;

  // each(bytes, size, offset): complete lines, each ended by '\n' but
  // perhaps the last, the first at `offset` in the file.
  using Each = std::function<void(const char*, std::size_t, std::uint64_t)>;

  // Reads `file` from where it stands to its end, block by block, and hands
  // `each` the complete lines of each block. Stopped as soon as `stop` is
  // set (checked between blocks); Unreadable on a read error.
  ReadOutcome read(platform::InputFile& file, const std::atomic<bool>& stop, const Each& each);

 private:
  std::vector<char> buf_;  // kept from file to file
};

// The place after the last '\n' of p[from, to), or `from` when there is
// none.
std::size_t afterLastLineEnd(const char* p, std::size_t from, std::size_t to);

// Reads `n` bytes at `offset`: false on an error or a file that ends first.
bool readExactly(platform::InputFile& file, std::uint64_t offset, char* buf, std::size_t n);

}  // namespace korvel::history
