// The file layer's test seams and what both implementations share.
#include <mutex>
#include <utility>

#include "platform/fs.h"
#include "platform/internal.h"

namespace korvel::platform {
namespace {

std::mutex gSeamMu;
WriteFailure gWriteFailure;
DiskSpaceAnswer gDiskSpace;

}  // namespace

void setWriteFailureForTesting(WriteFailure fail) {
  std::lock_guard lock(gSeamMu);
  gWriteFailure = std::move(fail);
}

void setDiskSpaceForTesting(DiskSpaceAnswer answer) {
  std::lock_guard lock(gSeamMu);
  gDiskSpace = std::move(answer);
}

Error internal::injectedWriteFailure(const std::string& path, std::size_t size) {
  WriteFailure fail;
  {
    std::lock_guard lock(gSeamMu);
    fail = gWriteFailure;
  }
  return fail ? fail(path, size) : Error();
}

bool internal::injectedDiskSpace(const std::string& path, DiskSpace& out, Error& err) {
  DiskSpaceAnswer answer;
  {
    std::lock_guard lock(gSeamMu);
    answer = gDiskSpace;
  }
  if (!answer) return false;
  err = answer(path, out);
  return true;
}

bool isAtomicWriteTempName(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return false;
  const std::size_t at = name.rfind(".tmp-");
  // ".<name>.tmp-<random>": a name of at least one character, a random part
  // of at least one.
  return at != std::string_view::npos && at >= 2 && at + 5 < name.size();
}

}  // namespace korvel::platform
