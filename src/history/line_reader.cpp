#include "history/line_reader.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <new>
#include <vector>

#include "platform/simd.h"

namespace korvel::history {
namespace {

// Buffers of finished readers, kept for the next ones: at most as many as
// readers ever ran at once. (Not one thread_local buffer per thread: the
// Windows runtime frees a thread's storage before it runs the destructors
// of its thread_local objects.) Never destroyed: readers may still run on
// detached threads while korvel ends.
struct BufferPool {
  std::mutex mu;
  std::vector<LineReader::Buffer> free;
};
BufferPool& bufferPool() {
  static auto* pool = new BufferPool;
  return *pool;
}

// The page size: a buffer that starts on a page also starts on kAlign.
constexpr std::align_val_t kBufferAlign{4096};
static_assert(static_cast<std::size_t>(kBufferAlign) % LineReader::kAlign == 0);

}  // namespace

// Looked for from the end, 16 bytes at a time where the machine can.
std::size_t afterLastLineEnd(const char* p, std::size_t from, std::size_t to) {
  std::size_t end = to;
#if defined(KORVEL_SIMD_SSE2)
  const __m128i nl = _mm_set1_epi8('\n');
  const bool sse2 = platform::useSSE2();
  while (sse2 && end - from >= 16) {
    const unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + end - 16)), nl)));
    if (mask != 0) return end - 16 + static_cast<std::size_t>(32 - std::countl_zero(mask));
    end -= 16;
  }
#endif
  while (end > from && p[end - 1] != '\n') --end;
  return end;
}

void LineReader::AlignedFree::operator()(char* p) const { ::operator delete[](p, kBufferAlign); }

LineReader::Buffer LineReader::makeBuffer(std::size_t size) {
  return Buffer(static_cast<char*>(::operator new[](size, kBufferAlign)));
}

LineReader::LineReader(platform::InputFile& file) : file_(file) {
  {
    std::lock_guard lock(bufferPool().mu);
    if (!bufferPool().free.empty()) {
      own_ = std::move(bufferPool().free.back());
      bufferPool().free.pop_back();
    }
  }
  if (!own_) own_ = makeBuffer();
  buf_ = own_.get();
}

LineReader::~LineReader() {
  std::lock_guard lock(bufferPool().mu);
  bufferPool().free.push_back(std::move(own_));
}

void LineReader::makeRoom(std::size_t want) {
  const std::size_t pending = end_ - start_;
  // Keeps the next read aligned: the pad is below kAlign.
  const std::size_t pad = static_cast<std::size_t>(offset_ - pending) & (kAlign - 1);
  const std::size_t need = pad + pending + want;
  char* to = buf_;
  Buffer larger;
  if (need > capacity_) {
    // A line longer than this buffer holds: a larger one, doubling.
    const std::size_t size = std::min(std::max(2 * capacity_, need), kHold + kAlign);
    larger = makeBuffer(size);
    to = larger.get();
    capacity_ = size;
  } else if (large_ && need <= kCapacity) {
    // Short lines again: back to the pooled buffer.
    to = own_.get();
    capacity_ = kCapacity;
  }
  if (to == buf_) {
    std::memmove(buf_ + pad, buf_ + start_, pending);
  } else {
    std::memcpy(to + pad, buf_ + start_, pending);
    buf_ = to;
    large_ = std::move(larger);  // frees the larger buffer left behind, if any
  }
  scan_ = scan_ - start_ + pad;
  start_ = pad;
  end_ = pad + pending;
}

bool LineReader::fill() {
  if (eof_ || done_) return false;
  const std::size_t pending = end_ - start_;  // the unfinished line, below kHold
  // The first piece is small: many files end their reading within it.
  std::size_t want = offset_ == 0 ? kFirstRead : kReadSize;
  if (want > kHold - pending) want = kHold - pending;
  if (capacity_ - end_ < want) makeRoom(want);
  long long n = file_.read(buf_ + end_, want);
  if (n < 0) {
    done_ = failed_ = true;  // a read error ends the reading; the unfinished line is lost
    return false;
  }
  if (n == 0) {
    eof_ = true;
    return false;
  }
  end_ += static_cast<std::size_t>(n);
  offset_ += static_cast<std::uint64_t>(n);
  return true;
}

// Reads past the rest of a cut line, up to and with its '\n'. False when
// the file (or its reading) ends first.
bool LineReader::skipRest() {
  for (;;) {
    if (start_ < end_) {
      const void* nl = std::memchr(buf_ + start_, '\n', end_ - start_);
      if (nl != nullptr) {
        const auto pos = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_);
        consumed_ += pos + 1 - start_;
        start_ = scan_ = pos + 1;
        skipping_ = false;
        return true;
      }
      consumed_ += end_ - start_;
      start_ = scan_ = end_;
    }
    if (!fill()) return false;
  }
}

bool LineReader::nextRun(std::string_view& run) {
  if (done_) return false;
  cut_ = false;
  if (skipping_ && !skipRest()) {
    done_ = true;
    return false;
  }
  for (;;) {
    if (scan_ < end_) {
      const std::size_t after = afterLastLineEnd(buf_, scan_, end_);
      if (after > scan_) {
        run = std::string_view(buf_ + start_, after - start_);
        lastOffset_ = consumed_;
        consumed_ += after - start_;
        start_ = scan_ = after;
        return true;
      }
      scan_ = end_;
    }
    if (end_ - start_ >= kHold) {
      handOut(run, kHold, kHold);
      start_ = scan_ = end_;
      skipping_ = true;
      return true;
    }
    if (!fill()) {
      if (done_ || !eof_ || start_ == end_) break;
      handOut(run, end_ - start_, end_ - start_);  // the last line, without a line end
      start_ = scan_ = end_;
      done_ = true;
      return true;
    }
  }
  done_ = true;
  return false;
}

}  // namespace korvel::history
