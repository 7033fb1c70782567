#pragma once
// Pieces that the per-OS implementations in posix/ and windows/ share. Not
// for use outside src/platform.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace korvel::platform::internal {

// The bytes that undo what was written to the screen, readable from a signal
// or console-event handler at any moment: the loop fills the idle one of
// two slots and then switches, so a handler never reads a half-written
// sequence. Plain values and fixed buffers only.
class RestoreSlots {
 public:
  static constexpr std::size_t kMax = 256;

  // Sequences longer than kMax are cut.
  void set(std::string_view seq) {
    const int idle = 1 - index_.load();
    const std::size_t n = seq.size() < kMax ? seq.size() : kMax;
    std::memcpy(slots_[idle].bytes, seq.data(), n);
    slots_[idle].len = n;
    index_.store(idle);
  }
  void clear() {
    slots_[0].len = slots_[1].len = 0;
    index_ = 0;
  }
  // The current sequence (the slot is chosen once, so bytes and length
  // belong together).
  std::string_view current() const {
    const Slot& s = slots_[index_.load()];
    return {s.bytes, s.len};
  }

 private:
  struct Slot {
    char bytes[kMax];
    std::size_t len;
  };
  Slot slots_[2] = {};
  std::atomic<int> index_{0};
};

// A temporary-file pattern split at its last '*' (appended when there is
// none): the random characters go between prefix and suffix.
struct TempPattern {
  std::string prefix, suffix;
};
inline TempPattern splitTempPattern(std::string_view pattern) {
  const std::size_t star = pattern.rfind('*');
  if (star == std::string_view::npos) return {std::string(pattern), {}};
  return {std::string(pattern.substr(0, star)), std::string(pattern.substr(star + 1))};
}

// The OS's own detached start behind startDetached (which tests may
// replace with setStarterForTesting).
Error startDetachedNow(const SpawnRequest& req);

// The failure writeFileAtomic is to give for writing `size` bytes to `path`
// (setWriteFailureForTesting); none without the seam.
Error injectedWriteFailure(const std::string& path, std::size_t size);
// The test's answer for diskSpace, when one is set (true: `err` and `out` hold it).
bool injectedDiskSpace(const std::string& path, DiskSpace& out, Error& err);

}  // namespace korvel::platform::internal
