#include "history/scanner.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <vector>

#include "history/json_string.h"
#include "history/rfc3339.h"
#include "platform/simd.h"
#include "platform/utf8.h"

namespace korvel::history {
namespace {

std::atomic<std::uint64_t> gFilesOpened{0};
std::atomic<std::uint64_t> gBytesRead{0};
std::atomic<std::uint64_t> gBytesConsumed{0};

// First occurrence of `needle` in `hay`, or npos.
inline std::size_t findBytes(std::string_view hay, std::string_view needle, std::size_t from = 0) {
#if defined(__GLIBC__)
  if (from > hay.size()) return std::string_view::npos;
  const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p == nullptr ? std::string_view::npos
                      : static_cast<std::size_t>(static_cast<const char*>(p) - hay.data());
#else
  return hay.find(needle, from);
#endif
}

inline bool contains(std::string_view hay, std::string_view needle) {
  return findBytes(hay, needle) != std::string_view::npos;
}

// `"<key>":"<name>"` or `"<key>": "<name>"` anywhere in the line.
bool matchKeyValue(std::string_view line, std::string_view key, std::string_view name) {
  std::string pat;
  pat.reserve(key.size() + name.size() + 8);
  pat += '"';
  pat += key;
  pat += "\":\"";
  pat += name;
  pat += '"';
  if (contains(line, pat)) return true;
  pat.insert(key.size() + 3, 1, ' ');
  return contains(line, pat);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

constexpr std::string_view kContent = "\"content\":\"";
constexpr std::string_view kTextPart = "\"type\":\"text\"";
constexpr std::string_view kText = "\"text\":\"";
constexpr std::string_view kToolResult = "\"tool_use_id\"";

// A string whose bytes between the quotes hold no escape and no control
// character and are valid UTF-8 decodes to exactly those bytes (the JSON
// library refuses invalid UTF-8 in strings, as this does); everything else
// goes to the JSON library.
bool plainString(std::string_view inner) {
  for (std::size_t i = 0; i < inner.size();) {
    auto u = static_cast<unsigned char>(inner[i]);
    if (u < 0x80) {
      if (u < 0x20 || u == '\\' || u == '"') return false;
      ++i;
      continue;
    }
    const std::size_t at = i;
    if (utf8::decode(inner, i) == utf8::kReplacement && i == at + 1) return false;
  }
  return true;
}

}  // namespace

bool hasType(std::string_view line) {
  return contains(line, "\"type\":\"") || contains(line, "\"type\": \"");
}

bool matchType(std::string_view line, std::string_view typeName) {
  return matchKeyValue(line, "type", typeName);
}

bool matchSubtype(std::string_view line, std::string_view subName) {
  return matchKeyValue(line, "subtype", subName);
}

std::size_t findStringEnd(std::string_view data) {
  for (std::size_t i = 1; i < data.size(); ++i) {
    if (data[i] == '\\') {
      ++i;
    } else if (data[i] == '"') {
      return i + 1;
    }
  }
  return data.size();
}

bool extractJSONString(std::string_view data, std::string& out) {
  if (data.empty() || data[0] != '"') return false;
  std::size_t end = findStringEnd(data);
  if (end < 2 || data[end - 1] != '"') return false;
  if (plainString(data.substr(1, end - 2))) {
    out.assign(data.substr(1, end - 2));
    return true;
  }
  return decodeJSONString(data.substr(0, end), out);
}

namespace {

// The JSON string `data` begins with, decoded: a view into `data` itself
// when it needs no decoding, else decoded into `scratch`.
bool stringValue(std::string_view data, std::string_view& out, std::string& scratch) {
  if (data.empty() || data[0] != '"') return false;
  // The common case (a time) in one pass: printable ASCII up to the closing quote.
  std::size_t i = 1;
  for (; i < data.size(); ++i) {
    auto u = static_cast<unsigned char>(data[i]);
    if (u < 0x20 || u > 0x7E || u == '\\' || u == '"') break;
  }
  if (i < data.size() && data[i] == '"') {
    out = data.substr(1, i - 1);
    return true;
  }
  std::size_t end = findStringEnd(data);
  if (end >= 2 && data[end - 1] == '"' && plainString(data.substr(1, end - 2))) {
    out = data.substr(1, end - 2);
    return true;
  }
  if (!extractJSONString(data, scratch)) return false;
  out = scratch;
  return true;
}

}  // namespace

bool extractField(std::string_view line, std::string_view prefix, std::string& out) {
  std::size_t at = findBytes(line, prefix);
  if (at == std::string_view::npos) return false;
  return extractJSONString(line.substr(at + prefix.size() - 1), out);
}

std::string extractUserMsg(std::string_view line) {
  std::string msg;
  if (extractField(line, kContent, msg) && !msg.empty() && !startsWith(msg, "<command") &&
      !startsWith(msg, "<system-reminder") && !startsWith(msg, "[Request interrupted")) {
    return msg;
  }
  std::size_t marker = findBytes(line, kTextPart);
  if (marker == std::string_view::npos) return {};
  std::size_t from = marker > 200 ? marker - 200 : 0;
  std::string text;
  if (extractField(line.substr(from), kText, text) && !text.empty() &&
      !startsWith(text, "Base directory")) {
    return text;
  }
  return {};
}

namespace {

inline bool bytesAt(std::string_view s, std::size_t at, std::string_view what) {
  return at + what.size() <= s.size() && std::memcmp(s.data() + at, what.data(), what.size()) == 0;
}

// The key that ends just before the colon at `c` (its closing quote at c-1).
inline bool keyBefore(std::string_view s, std::size_t c, std::string_view key) {
  return c >= key.size() && std::memcmp(s.data() + c - key.size(), key.data(), key.size()) == 0;
}

// The value name at `v` (an opening quote) followed by its closing quote.
inline bool nameAt(std::string_view s, std::size_t v, std::string_view name) {
  return v + 1 + name.size() < s.size() && s[v + 1 + name.size()] == '"' &&
         std::memcmp(s.data() + v + 1, name.data(), name.size()) == 0;
}

// Quote-colon pairs, and the line end with them. Colons inside text are
// common; quote-colon pairs are almost only the keys, so the pairs (and the
// '\n' that ends the line) are found 16 or 32 bytes at a time, in the same
// pass over the bytes.
//
// findPairs<kStop>(p, base, i, n, out) looks at p[i, n) of the line that
// begins at p[base]: it appends c - base for every c with p[c-1] == '"',
// p[c] == ':' and c >= base + 2, in increasing order, and returns n or, when
// kStop, the index of the first '\n' (pairs after it are not appended).
template <bool kStop>
std::size_t findPairsScalar(const char* p, std::size_t base, std::size_t i, std::size_t n,
                            QuoteColons& out) {
  for (; i < n; ++i) {
    if (kStop && p[i] == '\n') return i;
    if (p[i] == ':' && i >= base + 2 && p[i - 1] == '"')
      out.push(static_cast<std::uint32_t>(i - base));
  }
  return n;
}

// The first two bytes of a line end no pair; past them each block's bytes
// can be compared with the bytes one before. Returns false when a '\n'
// stopped the search at `i`.
template <bool kStop>
inline bool skipHead(const char* p, std::size_t base, std::size_t& i, std::size_t n) {
  for (const std::size_t head = std::min(base + 2, n); i < head; ++i) {
    if (kStop && p[i] == '\n') return false;
  }
  return true;
}

// Appends the pairs of mask `m` (bit j: a pair at i + j) as offsets from base.
inline void appendMask(std::uint64_t m, std::size_t i, std::size_t base, QuoteColons& out) {
  std::uint32_t* w = out.room(64);
  const auto at = static_cast<std::uint32_t>(i - base);
  do {
    *w++ = at + static_cast<std::uint32_t>(std::countr_zero(m));
    m &= m - 1;
  } while (m != 0);
  out.commit(w);
}

// One step of the vector loops: the pairs and newlines of 64 bytes as bit
// masks. Most steps find neither and cost one branch.
template <bool kStop>
inline bool takeBlock(std::uint64_t m, std::uint64_t nl, std::size_t& i, std::size_t base,
                      QuoteColons& out) {
  if (kStop && nl != 0) {
    m &= (nl & -nl) - 1;
    if (m != 0) appendMask(m, i, base, out);
    i += static_cast<std::size_t>(std::countr_zero(nl));
    return false;
  }
  if (m != 0) appendMask(m, i, base, out);
  return true;
}

#if defined(KORVEL_SIMD_SSE2)
// Bit j set: a pair (or a '\n') at at[j]. `at[-1]` must be readable.
inline std::uint64_t pairMask16(const char* at) {
  const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 1));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
      _mm_cmpeq_epi8(cur, _mm_set1_epi8(':')), _mm_cmpeq_epi8(prev, _mm_set1_epi8('"')))));
}
inline std::uint64_t newlineMask16(const char* at) {
  const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(cur, _mm_set1_epi8('\n'))));
}

template <bool kStop>
std::size_t findPairsSSE2(const char* p, std::size_t base, std::size_t i, std::size_t n,
                          QuoteColons& out) {
  if (!skipHead<kStop>(p, base, i, n)) return i;
  for (; i + 64 <= n; i += 64) {
    const char* at = p + i;
    const std::uint64_t m = pairMask16(at) | pairMask16(at + 16) << 16 | pairMask16(at + 32) << 32 |
                            pairMask16(at + 48) << 48;
    const std::uint64_t nl = kStop ? newlineMask16(at) | newlineMask16(at + 16) << 16 |
                                         newlineMask16(at + 32) << 32 | newlineMask16(at + 48) << 48
                                   : 0;
    if ((m | nl) != 0 && !takeBlock<kStop>(m, nl, i, base, out)) return i;
  }
  return findPairsScalar<kStop>(p, base, i, n, out);
}
#endif

#if defined(KORVEL_SIMD_AVX2)
__attribute__((target("avx2"))) inline std::uint64_t pairMask32(const char* at) {
  const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at - 1));
  return static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(cur, _mm256_set1_epi8(':')),
                                            _mm256_cmpeq_epi8(prev, _mm256_set1_epi8('"')))));
}
__attribute__((target("avx2"))) inline std::uint64_t newlineMask32(const char* at) {
  const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(cur, _mm256_set1_epi8('\n'))));
}

template <bool kStop>
__attribute__((target("avx2"))) std::size_t findPairsAVX2(const char* p, std::size_t base,
                                                          std::size_t i, std::size_t n,
                                                          QuoteColons& out) {
  if (!skipHead<kStop>(p, base, i, n)) return i;
  for (; i + 64 <= n; i += 64) {
    const char* at = p + i;
    const std::uint64_t m = pairMask32(at) | pairMask32(at + 32) << 32;
    const std::uint64_t nl = kStop ? newlineMask32(at) | newlineMask32(at + 32) << 32 : 0;
    if ((m | nl) != 0 && !takeBlock<kStop>(m, nl, i, base, out)) return i;
  }
  return findPairsScalar<kStop>(p, base, i, n, out);
}
#endif

template <bool kStop>
std::size_t findPairs(const char* p, std::size_t base, std::size_t i, std::size_t n,
                      QuoteColons& out) {
  [[maybe_unused]] const platform::Simd level = platform::simd();
#if defined(KORVEL_SIMD_AVX2)
  if (level == platform::Simd::AVX2) return findPairsAVX2<kStop>(p, base, i, n, out);
#endif
#if defined(KORVEL_SIMD_SSE2)
  if (level >= platform::Simd::SSE2) return findPairsSSE2<kStop>(p, base, i, n, out);
#endif
  if (!skipHead<kStop>(p, base, i, n)) return i;
  return findPairsScalar<kStop>(p, base, i, n, out);
}

}  // namespace

void QuoteColons::grow(std::size_t more) { pos_.resize(std::max(pos_.size() * 2, count_ + more)); }

QuoteColons quoteColonsOf(std::string_view line) {
  QuoteColons out;
  findPairs<false>(line.data(), 0, 0, line.size(), out);
  return out;
}

LineFacts classifyLine(std::string_view line) { return classifyLine(line, quoteColonsOf(line)); }

namespace {

// The keys classifyLine looks for, told apart by the last three letters of
// the key and its closing quote (the four bytes before the colon): one
// multiply and one compare pass over every other key, which is most of them.
enum class Key : std::uint8_t {
  None,
  TypeOrSubtype,
  CustomTitle,
  Cwd,
  ToolUseID,
  Timestamp,
  Content,
  IsMeta
};

constexpr std::uint32_t tailOf(const char (&t)[5]) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) {
    const int at = std::endian::native == std::endian::little ? k : 3 - k;
    v = v << 8 | static_cast<unsigned char>(t[at]);
  }
  return v;
}

struct KeySlot {
  std::uint32_t tail = 0;
  Key key = Key::None;
};

constexpr std::uint32_t kKeyHash = 0x9E378DD5;
constexpr std::size_t slotOf(std::uint32_t tail) { return (tail * kKeyHash) >> 29; }

constexpr std::array<KeySlot, 8> makeKeySlots() {
  const std::pair<std::uint32_t, Key> keys[] = {
      {tailOf("ype\""), Key::TypeOrSubtype}, {tailOf("tle\""), Key::CustomTitle},
      {tailOf("cwd\""), Key::Cwd},           {tailOf("_id\""), Key::ToolUseID},
      {tailOf("amp\""), Key::Timestamp},     {tailOf("ent\""), Key::Content},
      {tailOf("eta\""), Key::IsMeta}};
  std::array<KeySlot, 8> slots{};
  for (const auto& [tail, key] : keys) {
    // Two keys in one slot would make the table wrong: refuse to compile.
    if (slots[slotOf(tail)].key != Key::None) throw "key slots collide";
    slots[slotOf(tail)] = {tail, key};
  }
  return slots;
}
constexpr std::array<KeySlot, 8> kKeySlots = makeKeySlots();

}  // namespace

LineFacts classifyLine(std::string_view line, const QuoteColons& pairs) {
  LineFacts f;
  const char* p = line.data();
  const std::size_t n = line.size();
  for (const std::uint32_t pos : pairs) {
    const std::size_t c = pos;
    if (c < 4) continue;  // too short for any key looked for
    std::uint32_t tail;
    std::memcpy(&tail, p + c - 4, sizeof tail);
    const KeySlot& slot = kKeySlots[slotOf(tail)];
    if (slot.tail != tail) continue;
    // Where a value's opening quote stands: right after the colon, or (for
    // the type keys) after one space.
    const bool compact = c + 1 < n && p[c + 1] == '"';
    switch (slot.key) {
      case Key::TypeOrSubtype: {
        if (!keyBefore(line, c, "\"type\"") && !keyBefore(line, c, "\"subtype\"")) break;
        std::size_t v = compact                                             ? c + 1
                        : (c + 2 < n && p[c + 1] == ' ' && p[c + 2] == '"') ? c + 2
                                                                            : 0;
        if (v == 0) break;
        if (p[c - 6] == '"') {  // "type"
          f.hasType = true;
          switch (v + 1 < n ? p[v + 1] : 0) {
            case 'q':
              f.queueOperation |= nameAt(line, v, "queue-operation");
              break;
            case 'c':
              f.customTitle |= nameAt(line, v, "custom-title");
              break;
            case 'u':
              f.user |= nameAt(line, v, "user");
              break;
            case 'a':
              f.assistant |= nameAt(line, v, "assistant");
              break;
            default:
              break;
          }
        } else {
          f.awaySummary |= nameAt(line, v, "away_summary");
        }
        break;
      }
      case Key::CustomTitle:
        if (compact && f.customTitleValue == LineFacts::npos &&
            keyBefore(line, c, "\"customTitle\"")) {
          f.customTitleValue = c + 1;
        }
        break;
      case Key::Cwd:
        if (compact && f.cwd == LineFacts::npos && keyBefore(line, c, "\"cwd\"")) f.cwd = c + 1;
        break;
      case Key::ToolUseID:
        if (!f.toolResult && keyBefore(line, c, "\"tool_use_id\"")) f.toolResult = true;
        break;
      case Key::Timestamp:
        if (compact && f.timestamp == LineFacts::npos && keyBefore(line, c, "\"timestamp\"")) {
          f.timestamp = c + 1;
        }
        break;
      case Key::Content:
        if (compact && f.content == LineFacts::npos && keyBefore(line, c, "\"content\"")) {
          f.content = c + 1;
        }
        break;
      case Key::IsMeta:
        if (!f.meta && keyBefore(line, c, "\"isMeta\"") && bytesAt(line, c + 1, "true")) {
          f.meta = true;
        }
        break;
      case Key::None:
        break;
    }
  }
  return f;
}

// A '\r' dropped before the line end cannot be a pair's colon, so the pairs
// found up to the '\n' are the pairs of the line returned. Offsets are kept
// from the line's start, which stays put for the reader even when the
// reader moves the bytes.
bool nextLine(LineReader& reader, std::string_view& line, QuoteColons& pairs) {
  pairs.clear();
  if (!reader.next(line, [&pairs](const char* buf, std::size_t start, std::size_t from,
                                  std::size_t end) {
        return findPairs<true>(buf, start, from, end, pairs);
      })) {
    return false;
  }
  if (reader.cut()) {  // the pairs past the head are not the line's
    const std::uint32_t* e = pairs.end();
    while (e != pairs.begin() && e[-1] >= line.size()) --e;
    pairs.commit(e);
  }
  return true;
}

namespace {

void slashes(std::string& s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
}

}  // namespace

namespace {

// Of several JSON strings met in turn, the last that decodes, as if each
// were decoded into `out` as met (a failure leaves `out` alone). Decoding
// costs far more than a copy, so the strings wait as
// copies and only the last ones are tried at the end; past kMaxWaiting bytes
// the oldest is decoded in turn.
class LastDecodable {
 public:
  explicit LastDecodable(std::string& out) : out_(out) {}

  // `data` begins with the string's opening quote.
  void add(std::string_view data) {
    data = data.substr(0, findStringEnd(data));
    waiting_.emplace_back(data);
    bytes_ += data.size();
    while (bytes_ > kMaxWaiting && waiting_.size() > 1) {
      extractJSONString(waiting_.front(), out_);
      bytes_ -= waiting_.front().size();
      waiting_.pop_front();
    }
  }

  void finish() {
    for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
      if (extractJSONString(*it, out_)) break;
    }
    waiting_.clear();
    bytes_ = 0;
  }

 private:
  static constexpr std::size_t kMaxWaiting = 4 * 1024 * 1024;
  std::string& out_;
  std::deque<std::string> waiting_;
  std::size_t bytes_ = 0;
};

}  // namespace

LineRole tallyLine(std::string_view line, const LineFacts& f, Instant& start, Instant& end,
                   std::int64_t& messages, std::string& scratch) {
  std::string_view ts;
  if (f.timestamp != LineFacts::npos && stringValue(line.substr(f.timestamp), ts, scratch)) {
    Instant t;
    if (parseRFC3339(ts, t)) {
      if (start.isZero() || t.before(start)) start = t;
      if (t.after(end)) end = t;
    }
  }
  if (f.customTitle || f.awaySummary) return LineRole::Other;
  if (f.user) {
    if (f.meta || f.toolResult || contains(line, kToolResult)) return LineRole::UserOther;
    ++messages;
    return LineRole::UserMessage;
  }
  if (f.assistant) {
    ++messages;
    return LineRole::Assistant;
  }
  return LineRole::Other;
}

std::optional<Session> scanSessionFile(const std::string& path, const std::string& sessionID) {
  platform::InputFile file;
  if (file.open(path)) return std::nullopt;
  gFilesOpened.fetch_add(1, std::memory_order_relaxed);
  Session s;
  s.ID = sessionID;
  s.FilePath = path;
  LineReader reader(file);
  QuoteColons pairs;
  LastDecodable awaySummary(s.AwaySummary);
  int lineCount = 0;
  bool firstMsgFound = false;
  bool wordsFound = false;
  std::string value;
  std::string_view line;
  auto valueAt = [&](std::size_t at, std::string& out) {
    return at != LineFacts::npos && extractJSONString(line.substr(at), out);
  };
  // A queue operation (a prompt typed ahead, enqueued and dequeued) is
  // passed over: the user message it becomes is recorded as such. A line
  // cut by the reader is taken for what its head says.
  while (nextLine(reader, line, pairs)) {
    ++lineCount;
    const LineFacts f = classifyLine(line, pairs);
    if (!countsForSession(f)) continue;
    if (s.Cwd.empty() && valueAt(f.cwd, s.Cwd)) slashes(s.Cwd);
    const LineRole role = tallyLine(line, f, s.StartTime, s.EndTime, s.MsgCount, value);
    if (f.customTitle) {
      valueAt(f.customTitleValue, s.CustomTitle);
    } else if (f.awaySummary) {
      if (f.content != LineFacts::npos) awaySummary.add(line.substr(f.content));
    } else if (role == LineRole::UserOther) {
      continue;
    } else if (role == LineRole::UserMessage && !wordsFound) {
      std::string msg = extractUserMsg(line);
      if (!msg.empty()) {
        // The first message is FirstMsg; when it is only a wrapper, the
        // first one with words of the user is looked for too.
        wordsFound = hasUserWords(msg);
        if (!firstMsgFound) {
          s.FirstMsg = truncStr(msg, 80);
          firstMsgFound = true;
        } else if (wordsFound) {
          s.TitleMsg = truncStr(msg, 80);
        }
      }
    }
    if (lineCount > 500) break;
  }
  awaySummary.finish();
  countScanIO(reader);
  return s;
}

ScanIOStats scanIOStats() {
  return {gFilesOpened.load(), gBytesRead.load(), gBytesConsumed.load()};
}

void countScanIO(const LineReader& reader) {
  gBytesRead.fetch_add(reader.bytesRead(), std::memory_order_relaxed);
  gBytesConsumed.fetch_add(reader.consumed(), std::memory_order_relaxed);
}

void resetScanIOStats() {
  gFilesOpened = 0;
  gBytesRead = 0;
  gBytesConsumed = 0;
}

}  // namespace korvel::history
