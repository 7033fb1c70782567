#include "history/search_reader.h"

#include <bit>
#include <cstring>
#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#define KORVEL_SSE2 1
#endif

#include "platform/fs.h"

namespace korvel::history {

// The place after the last '\n' of p[from, to), or `from` when there is
// none. Looked for from the end, 16 bytes at a time where the machine can.
std::size_t afterLastLineEnd(const char* p, std::size_t from, std::size_t to) {
  std::size_t end = to;
#if defined(KORVEL_SSE2)
  const __m128i nl = _mm_set1_epi8('\n');
  while (end - from >= 16) {
    const unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + end - 16)), nl)));
    if (mask != 0) return end - 16 + static_cast<std::size_t>(32 - std::countl_zero(mask));
    end -= 16;
  }
#endif
  while (end > from && p[end - 1] != '\n') --end;
  return end;
}

bool readExactly(platform::InputFile& file, std::uint64_t offset, char* buf, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const long long r = file.readAt(offset + got, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

ReadOutcome BlockReader::read(platform::InputFile& file, const std::atomic<bool>& stop, const Each& each) {
  if (buf_.size() < 2 * kBlock) buf_.resize(2 * kBlock);
  std::size_t start = 0, have = 0;
  std::uint64_t base = 0;  // the file offset of buf_[0]
  bool skipping = false;   // inside a line too long to keep
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return ReadOutcome::Stopped;
    if (buf_.size() - have < kBlock) {
      std::memmove(buf_.data(), buf_.data() + start, have - start);
      base += start;
      have -= start;
      start = 0;
      if (buf_.size() - have < kBlock) buf_.resize(have + kBlock);
    }
    const long long n = file.read(buf_.data() + have, kBlock);
    if (n < 0) return ReadOutcome::Unreadable;
    if (n == 0) break;
    const std::size_t from = have;
    have += static_cast<std::size_t>(n);
    // The last line end of the new bytes.
    const std::size_t nl = afterLastLineEnd(buf_.data(), from, have);
    if (nl == from) {  // no line end: the line goes on
      if (have - start > kMaxLine) {
        skipping = true;
        start = have;
      }
      continue;
    }
    if (skipping || have - start > kMaxLine) {
      // The end of a line that was, or has now become, too long to keep.
      const void* e = std::memchr(buf_.data() + from, '\n', nl - from);
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(e) - buf_.data());
      if (skipping || end - start > kMaxLine) start = end + 1;
      skipping = false;
    }
    each(buf_.data() + start, nl - start, base + start);
    start = nl;
  }
  if (!skipping && have > start) each(buf_.data() + start, have - start, base + start);
  return ReadOutcome::Read;
}


}  // namespace korvel::history
