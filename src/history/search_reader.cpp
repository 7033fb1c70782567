#include "history/search_reader.h"

#include <string_view>

#include "platform/fs.h"

namespace korvel::history {

bool readExactly(platform::InputFile& file, std::uint64_t offset, char* buf, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const long long r = file.readAt(offset + got, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

ReadOutcome BlockReader::read(platform::InputFile& file, const std::atomic<bool>& stop, const Each& each) {
  LineReader reader(file);
  std::string_view run;
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return ReadOutcome::Stopped;
    if (!reader.nextRun(run)) break;
    if (!reader.cut()) each(run.data(), run.size(), reader.lastOffset());
  }
  return reader.failed() ? ReadOutcome::Unreadable : ReadOutcome::Read;
}

}  // namespace korvel::history
