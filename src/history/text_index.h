#pragma once
// A session file's message texts, case-folded, kept in a file of korvel's
// own so that a later search reads them instead of the whole session file
// (where tool output and metadata are most of the bytes).
//
// An index names the session file it was made from, that file's identity
// (device, inode, size, modification time) as it was before it was read, and
// the Unicode version its texts were folded by. It is used only while the
// session file still has that identity and korvel folds by that version; any
// change to the file makes it stale, and it is made again from the file.
// Index files are written whole and atomically but not synced: a file that
// power loss left cut short or empty fails `readTextIndex` and is made again.
//
// The format, integers little-endian:
//   "korvel text index 2\n"
//   u32 length, the Unicode version of the folding ("15.1.0")
//   u64 dev, u64 ino, i64 size, i64 mtime seconds, i32 mtime nanoseconds
//   u32 path length, the path's bytes
//   per text: u64 offset of its line, u32 the line's length (its line
//             ending left out), u32 the folded text's length, its bytes
//   u64 the number of texts, "\nend\n"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace korvel::history {

// One user or assistant text of a session file: where its line is, and the
// text as foldCase makes it.
struct IndexedText {
  std::uint64_t lineOffset = 0;
  std::uint32_t lineBytes = 0;
  std::string_view folded;
};

// What an index was made from, and how.
struct TextIndexSource {
  std::string_view path;
  platform::FileIdentity identity;
  std::string_view folding;  // the Unicode version of the case folding
};

// Builds an index file's bytes text by text.
class TextIndexWriter {
 public:
  void start(const TextIndexSource& source);
  void add(std::uint64_t lineOffset, std::uint32_t lineBytes, std::string_view folded);
  // The finished bytes; the writer can be started again afterwards.
  std::string_view finish();
  std::size_t size() const { return bytes_.size(); }
  // Forgets what was started and added, and frees the memory it took.
  void clear();

 private:
  std::string bytes_;
  std::uint64_t count_ = 0;
};

// Reads an index file's bytes: false on anything but a whole, well-formed
// index. The texts and the source path are views into `bytes`.
bool readTextIndex(std::string_view bytes, TextIndexSource& source,
                   std::vector<IndexedText>& texts);

// Reads an index file's texts one at a time, holding none of them: what
// readTextIndex accepts, without a vector as long as the count the file
// states. Well-formed means: the magic, the source, every text whole, as many
// texts as the count says and nothing after them, the end mark. What the
// values mean is for its user to check.
class TextIndexReader {
 public:
  // False unless `bytes` starts with the magic and a whole source, ends
  // with the end mark, and states a count its bytes can hold.
  bool open(std::string_view bytes, TextIndexSource& source);
  // The next text; false at the end or at a malformed one (see complete()).
  bool next(IndexedText& text);
  // After next() gave false: every text was whole, as many as stated.
  bool complete() const { return ok_ && read_ == count_ && rest_.empty(); }
  // Bytes of texts gone through so far.
  std::size_t consumed() const { return total_ - rest_.size(); }

 private:
  std::string_view rest_;
  std::size_t total_ = 0;
  std::uint64_t count_ = 0, read_ = 0;
  bool ok_ = false;
};

// The bytes every whole index file ends with.
inline constexpr std::string_view kTextIndexEnd = "\nend\n";

// Reads the source an index file names from its first bytes alone (`head`,
// any length): false unless they start with the magic and the whole source. With the file's last bytes ending in kTextIndexEnd this tells that
// an index is current without reading its texts; only readTextIndex tells
// that they can be read. The source's strings are views into `head`.
bool readTextIndexSource(std::string_view head, TextIndexSource& source);

// The name of the index file of the session file at `sessionPath`: a hash of
// the path, so that any path gives a plain file name (the index names its
// source in full, so two paths with one hash only take turns).
std::string textIndexFileName(std::string_view sessionPath);
// Whether `name` is the form textIndexFileName gives.
bool isTextIndexFileName(std::string_view name);

}  // namespace korvel::history
