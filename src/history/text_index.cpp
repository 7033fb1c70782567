/*
 * Packs the folded texts of one session file into a flat byte string, reads such strings back, and
 * makes the names of the files that hold them. The writer needs start first, then add per text,
 * then finish; the reader checks the start and end of the bytes before it walks the records in
 * order. Writing goes through put and reading through Reader, so start and readSource must list
 * the same fields in the same order and widths. Strings read back are views into the caller's
 * bytes, which must outlive them.
 */
#include "history/text_index.h"

#include <type_traits>

namespace korvel::history {
namespace {

constexpr std::string_view kMagic = "korvel text index 2\n";
constexpr std::string_view kEnd = kTextIndexEnd;
constexpr std::string_view kSuffix = ".idx";
constexpr std::size_t kHashDigits = 16;

// Appends v lowest byte first, whatever the machine's byte order: a uint32_t of 258 gives 02 01 00
// 00. The argument's type sets the width in the file, which is why sizes are cast to uint32_t
// before the call.
template <typename T>
void put(std::string& out, T v) {
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out += static_cast<char>(u & 0xFF);
    u = static_cast<decltype(u)>(u >> 8);
  }
}

// Reads little-endian integers and byte runs from the front of `rest`.
struct Reader {
  std::string_view rest;
  bool ok = true;

  template <typename T>
  T get() {
    // A short read gives zero and clears ok, which no later read sets again, so a caller can read
    // a whole group of fields and test ok once.
    if (rest.size() < sizeof(T)) {
      ok = false;
      return T{};
    }
    std::make_unsigned_t<T> u = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
      u = static_cast<decltype(u)>((u << 8) | static_cast<unsigned char>(rest[i]));
    }
    rest.remove_prefix(sizeof(T));
    return static_cast<T>(u);
  }
  std::string_view bytes(std::uint64_t n) {
    // Compared with what is left rather than added to a position, so a huge stated length cannot
    // wrap around.
    if (rest.size() < n) {
      ok = false;
      return {};
    }
    std::string_view out = rest.substr(0, n);
    rest.remove_prefix(n);
    return out;
  }
};

// The bytes after the last text: the count and the end mark.
constexpr std::size_t kTrailer = sizeof(std::uint64_t) + kEnd.size();
// The fixed part of a text's record, before its bytes.
constexpr std::size_t kTextHead = 8 + 4 + 4;

// The source, from just after the magic.
void readSource(Reader& r, TextIndexSource& source) {
  source.folding = r.bytes(r.get<std::uint32_t>());
  source.identity.dev = r.get<std::uint64_t>();
  source.identity.ino = r.get<std::uint64_t>();
  source.identity.size = r.get<std::int64_t>();
  source.identity.mtime.sec = r.get<std::int64_t>();
  source.identity.mtime.nsec = r.get<std::int32_t>();
  source.path = r.bytes(r.get<std::uint32_t>());
}

}  // namespace

void TextIndexWriter::start(const TextIndexSource& source) {
  bytes_.clear();
  count_ = 0;
  bytes_ += kMagic;
  put(bytes_, static_cast<std::uint32_t>(source.folding.size()));
  bytes_ += source.folding;
  put(bytes_, source.identity.dev);
  put(bytes_, source.identity.ino);
  put(bytes_, source.identity.size);
  put(bytes_, source.identity.mtime.sec);
  put(bytes_, source.identity.mtime.nsec);
  put(bytes_, static_cast<std::uint32_t>(source.path.size()));
  bytes_ += source.path;
}

void TextIndexWriter::add(std::uint64_t lineOffset, std::uint32_t lineBytes,
                          std::string_view folded) {
  put(bytes_, lineOffset);
  put(bytes_, lineBytes);
  put(bytes_, static_cast<std::uint32_t>(folded.size()));
  bytes_ += folded;
  ++count_;
}

void TextIndexWriter::clear() {
  bytes_ = std::string();
  count_ = 0;
}

std::string_view TextIndexWriter::finish() {
  put(bytes_, count_);
  bytes_ += kEnd;
  return bytes_;
}

bool TextIndexReader::open(std::string_view bytes, TextIndexSource& source) {
  // Closed until every check has passed: after a failed open, next gives false, though source may
  // already be partly filled.
  ok_ = false;
  rest_ = {};
  total_ = 0;
  count_ = read_ = 0;
  // The size test must come first, as it keeps the offsets below from underflowing. With 20 bytes
  // of magic and 13 of trailer, anything under 33 bytes is refused.
  if (bytes.size() < kMagic.size() + kTrailer || bytes.substr(0, kMagic.size()) != kMagic ||
      bytes.substr(bytes.size() - kEnd.size()) != kEnd) {
    return false;
  }
  Reader trailer{bytes.substr(bytes.size() - kTrailer, sizeof(std::uint64_t))};
  const auto count = trailer.get<std::uint64_t>();
  // Both ends are left out, so no record can run into the count or the end mark.
  Reader r{bytes.substr(kMagic.size(), bytes.size() - kMagic.size() - kTrailer)};
  readSource(r, source);
  // Every text takes at least its fixed part: a count beyond that is a lie.
  if (!r.ok || count > r.rest.size() / kTextHead) return false;
  rest_ = r.rest;
  total_ = rest_.size();
  count_ = count;
  ok_ = true;
  return true;
}

bool TextIndexReader::next(IndexedText& text) {
  if (!ok_ || read_ == count_) return false;
  // Works on a copy, so rest_ moves on only past a whole record; a malformed one clears ok_, which
  // also makes complete() false.
  Reader r{rest_};
  text.lineOffset = r.get<std::uint64_t>();
  text.lineBytes = r.get<std::uint32_t>();
  text.folded = r.bytes(r.get<std::uint32_t>());
  if (!r.ok) {
    ok_ = false;
    return false;
  }
  rest_ = r.rest;
  ++read_;
  return true;
}

bool readTextIndex(std::string_view bytes, TextIndexSource& source,
                   std::vector<IndexedText>& texts) {
  // On false, texts may still hold the records read before the bad one.
  texts.clear();
  TextIndexReader in;
  if (!in.open(bytes, source)) return false;
  for (IndexedText t; in.next(t);) texts.push_back(t);
  return in.complete();
}

bool readTextIndexSource(std::string_view head, TextIndexSource& source) {
  if (head.substr(0, kMagic.size()) != kMagic) return false;
  Reader r{head.substr(kMagic.size())};
  readSource(r, source);
  return r.ok;
}

std::string textIndexFileName(std::string_view sessionPath) {
  // FNV-1a, 64 bits.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : sessionPath) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name(kHashDigits, '0');
  // Filled from the last digit backwards, so leading zeros stay: a hash of 0x2f gives fourteen
  // zeros, then "2f".
  for (std::size_t i = kHashDigits; i-- > 0; h >>= 4) name[i] = kDigits[h & 0xF];
  return name += kSuffix;
}

bool isTextIndexFileName(std::string_view name) {
  // The length is tested first because substr throws when its start lies past the end.
  if (name.size() != kHashDigits + kSuffix.size() || name.substr(kHashDigits) != kSuffix)
    return false;
  for (std::size_t i = 0; i < kHashDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace korvel::history
