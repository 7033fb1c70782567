// claude's answer: cleaned, read as the summary record or as plain text; the
// summary is never longer than 60 code points plus "...".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "history/summary.h"
#include "platform/utf8.h"

using namespace korvel::history;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  SummaryResult r = parseSummaryAnswer(in);
  std::size_t cps = 0;
  for (std::size_t i = 0; i < r.summary.size(); ++cps) korvel::utf8::decode(r.summary, i);
  if (cps > 63) std::abort();
  if (r.summary.empty() && (!r.completed.empty() || !r.pending.empty())) {
    // Only a JSON record can carry lists; an empty summary with lists is a
    // record with an empty or missing summary.
    if (in.find('{') == std::string_view::npos) std::abort();
  }
  return 0;
}
