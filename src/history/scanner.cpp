#include "history/scanner.h"

#include <cstring>
#include <nlohmann/json.hpp>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KORVEL_X86 1
#endif

#include "history/rfc3339.h"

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

// A string whose bytes between the quotes are printable ASCII without
// escapes decodes to exactly those bytes; everything else goes to the JSON
// library.
bool plainString(std::string_view inner) {
  for (char c : inner) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '\\' || c == '"') return false;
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
  std::string_view str = data.substr(0, end);
  if (plainString(str.substr(1, end - 2))) {
    out.assign(str.substr(1, end - 2));
    return true;
  }
  auto j = nlohmann::json::parse(str.begin(), str.end(), nullptr, false);
  if (!j.is_string()) return false;
  out = j.get_ref<const std::string&>();
  return true;
}

namespace {

// The JSON string `data` begins with, decoded: a view into `data` itself
// when it needs no decoding, else decoded into `scratch`.
bool stringValue(std::string_view data, std::string_view& out, std::string& scratch) {
  if (data.empty() || data[0] != '"') return false;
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

// The positions c >= 2 with p[c-1] == '"' and p[c] == ':', in increasing
// order, are written to `out` (room for n entries); returns how many. Colons
// inside text are common; quote-colon pairs are almost only the keys, so the
// pairs are found 16 or 32 bytes at a time.
std::size_t quoteColonsScalar(const char* p, std::size_t n, std::size_t i, std::uint32_t* out,
                              std::size_t k) {
  for (; i < n; ++i) {
    if (p[i] == ':' && p[i - 1] == '"') out[k++] = static_cast<std::uint32_t>(i);
  }
  return k;
}

#if defined(KORVEL_X86)
std::size_t quoteColonsSSE2(const char* p, std::size_t n, std::uint32_t* out) {
  std::size_t i = 2, k = 0;
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i quote = _mm_set1_epi8('"');
  for (; i + 16 <= n; i += 16) {
    __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i - 1));
    auto m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(cur, colon), _mm_cmpeq_epi8(prev, quote))));
    while (m != 0) {
      out[k++] = static_cast<std::uint32_t>(i + static_cast<std::size_t>(__builtin_ctz(m)));
      m &= m - 1;
    }
  }
  return quoteColonsScalar(p, n, i, out, k);
}

__attribute__((target("avx2"))) std::size_t quoteColonsAVX2(const char* p, std::size_t n,
                                                            std::uint32_t* out) {
  std::size_t i = 2, k = 0;
  const __m256i colon = _mm256_set1_epi8(':');
  const __m256i quote = _mm256_set1_epi8('"');
  for (; i + 32 <= n; i += 32) {
    __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i - 1));
    auto m = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(cur, colon), _mm256_cmpeq_epi8(prev, quote))));
    while (m != 0) {
      out[k++] = static_cast<std::uint32_t>(i + static_cast<std::size_t>(__builtin_ctz(m)));
      m &= m - 1;
    }
  }
  return quoteColonsScalar(p, n, i, out, k);
}

const bool kHaveAVX2 = __builtin_cpu_supports("avx2");
#endif

std::size_t quoteColons(const char* p, std::size_t n, std::uint32_t* out) {
#if defined(KORVEL_X86)
  return kHaveAVX2 ? quoteColonsAVX2(p, n, out) : quoteColonsSSE2(p, n, out);
#else
  return quoteColonsScalar(p, n, 2, out, 0);
#endif
}

// Calls `fn(c)` for every quote-colon pair of the line, in order.
template <typename F>
inline void forEachQuoteColon(const char* p, std::size_t n, F&& fn) {
  // Most lines hold a few dozen pairs; a line could hold up to n/2.
  constexpr std::size_t kChunk = 4096;
  std::uint32_t pos[kChunk / 2 + 2];
  for (std::size_t from = 0; from < n;) {
    // Each piece is searched from two bytes before it (a pair is found from
    // its third byte on), so a pair across a border is found exactly once.
    std::size_t len = n - from < kChunk ? n - from : kChunk;
    std::size_t base = from == 0 ? 0 : from - 2;
    std::size_t k = quoteColons(p + base, len + (from - base), pos);
    for (std::size_t j = 0; j < k; ++j) {
      std::size_t c = base + pos[j];
      if (c >= 2 && c >= from) fn(c);
    }
    from += len;
  }
}

}  // namespace

LineFacts classifyLine(std::string_view line) {
  LineFacts f;
  const char* p = line.data();
  const std::size_t n = line.size();
  forEachQuoteColon(p, n, [&](const std::size_t c) {
    // Where a value's opening quote stands: right after the colon, or (for
    // the type keys) after one space.
    const bool compact = c + 1 < n && p[c + 1] == '"';
    switch (p[c - 2]) {
      case 'e':
        if (keyBefore(line, c, "\"type\"") || keyBefore(line, c, "\"subtype\"")) {
          std::size_t v = compact                                             ? c + 1
                          : (c + 2 < n && p[c + 1] == ' ' && p[c + 2] == '"') ? c + 2
                                                                              : 0;
          if (v == 0) return;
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
        } else if (compact && f.customTitleValue == LineFacts::npos &&
                   keyBefore(line, c, "\"customTitle\"")) {
          f.customTitleValue = c + 1;
        }
        break;
      case 'd':
        if (compact && f.cwd == LineFacts::npos && keyBefore(line, c, "\"cwd\"")) {
          f.cwd = c + 1;
        } else if (!f.toolResult && keyBefore(line, c, "\"tool_use_id\"")) {
          f.toolResult = true;
        }
        break;
      case 'p':
        if (compact && f.timestamp == LineFacts::npos && keyBefore(line, c, "\"timestamp\"")) {
          f.timestamp = c + 1;
        }
        break;
      case 't':
        if (compact && f.content == LineFacts::npos && keyBefore(line, c, "\"content\"")) {
          f.content = c + 1;
        }
        break;
      case 'a':
        if (!f.meta && keyBefore(line, c, "\"isMeta\"") && bytesAt(line, c + 1, "true"))
          f.meta = true;
        break;
      default:
        break;
    }
  });
  return f;
}

namespace {

struct ThreadBuffer {
  std::unique_ptr<char[]> data;
  bool inUse = false;
};
thread_local ThreadBuffer tBuffer;

}  // namespace

LineReader::LineReader(platform::InputFile& file) : file_(file) {
  if (!tBuffer.inUse) {
    if (!tBuffer.data) tBuffer.data = std::make_unique_for_overwrite<char[]>(kMaxLine);
    tBuffer.inUse = true;
    borrowed_ = true;
    buf_ = tBuffer.data.get();
  } else {
    own_ = std::make_unique_for_overwrite<char[]>(kMaxLine);
    buf_ = own_.get();
  }
}

LineReader::~LineReader() {
  if (borrowed_) tBuffer.inUse = false;
}

bool LineReader::fill() {
  if (eof_) return false;
  if (end_ == kMaxLine || (kMaxLine - end_ < kReadSize && start_ > 0)) {
    if (start_ == 0) return false;  // a line longer than the buffer
    // Move the unfinished line to the front.
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    scan_ -= start_;
    start_ = 0;
  }
  // The first piece is small: many files end their reading within it (a
  // queue-operation file at its first line, short sessions).
  std::size_t want = consumed_ == 0 && end_ == 0 ? kFirstRead : kReadSize;
  std::size_t room = kMaxLine - end_;
  long long n = file_.read(buf_ + end_, room < want ? room : want);
  if (n < 0) {
    done_ = true;  // a read error ends the reading; the unfinished line is lost
    return false;
  }
  gBytesRead.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  if (n == 0) {
    eof_ = true;
    return false;
  }
  end_ += static_cast<std::size_t>(n);
  return true;
}

bool LineReader::next(std::string_view& line) {
  if (done_) return false;
  for (;;) {
    if (scan_ < end_) {
      const void* nl = std::memchr(buf_ + scan_, '\n', end_ - scan_);
      if (nl != nullptr) {
        std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_);
        std::size_t len = pos - start_;
        line = std::string_view(buf_ + start_, len);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        consumed_ += len + 1;
        start_ = scan_ = pos + 1;
        return true;
      }
      scan_ = end_;
    }
    if (!fill()) {
      if (done_ || !eof_ || start_ == end_) break;
      // The last line, without a line end.
      line = std::string_view(buf_ + start_, end_ - start_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      consumed_ += end_ - start_;
      start_ = scan_ = end_;
      done_ = true;
      return true;
    }
  }
  done_ = true;
  return false;
}

namespace {

void slashes(std::string& s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
}

}  // namespace

std::optional<Session> scanSessionFile(const std::string& path, const std::string& sessionID) {
  platform::InputFile file;
  if (file.open(path)) return std::nullopt;
  gFilesOpened.fetch_add(1, std::memory_order_relaxed);
  Session s;
  s.ID = sessionID;
  s.FilePath = path;
  LineReader reader(file);
  int lineCount = 0;
  bool firstMsgFound = false;
  std::string value;
  std::string_view line;
  auto valueAt = [&](std::size_t at, std::string& out) {
    return at != LineFacts::npos && extractJSONString(line.substr(at), out);
  };
  while (reader.next(line)) {
    ++lineCount;
    const LineFacts f = classifyLine(line);
    if (lineCount <= 20 && f.queueOperation) {
      gBytesConsumed.fetch_add(reader.consumed(), std::memory_order_relaxed);
      return std::nullopt;
    }
    if (!f.hasType) continue;
    if (s.Cwd.empty() && valueAt(f.cwd, s.Cwd)) slashes(s.Cwd);
    std::string_view ts;
    if (f.timestamp != LineFacts::npos && stringValue(line.substr(f.timestamp), ts, value)) {
      Instant t;
      if (parseRFC3339(ts, t)) {
        if (s.StartTime.isZero() || t.before(s.StartTime)) s.StartTime = t;
        if (t.after(s.EndTime)) s.EndTime = t;
      }
    }
    if (f.customTitle) {
      valueAt(f.customTitleValue, s.CustomTitle);
    } else if (f.awaySummary) {
      valueAt(f.content, s.AwaySummary);
    } else if (f.user) {
      if (f.meta || f.toolResult || contains(line, kToolResult)) continue;
      ++s.MsgCount;
      if (!firstMsgFound) {
        std::string msg = extractUserMsg(line);
        if (!msg.empty()) {
          s.FirstMsg = truncStr(msg, 80);
          firstMsgFound = true;
        }
      }
    } else if (f.assistant) {
      ++s.MsgCount;
    }
    if (lineCount > 500) break;
  }
  gBytesConsumed.fetch_add(reader.consumed(), std::memory_order_relaxed);
  return s;
}

ScanIOStats scanIOStats() {
  return {gFilesOpened.load(), gBytesRead.load(), gBytesConsumed.load()};
}

void resetScanIOStats() {
  gFilesOpened = 0;
  gBytesRead = 0;
  gBytesConsumed = 0;
}

}  // namespace korvel::history
