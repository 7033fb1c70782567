// The search's index files on arbitrary bytes: reading never goes outside
// them, what it accepts is written again byte for byte by the writer, and
// the source read from the head alone is the one the whole names.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "history/text_index.h"

using korvel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so that reading past it is caught.
  const std::vector<char> bytes(data, data + size);
  const std::string_view in(bytes.data(), bytes.size());
  korvel::history::TextIndexSource head;
  const bool headRead = korvel::history::readTextIndexSource(in, head);
  korvel::history::TextIndexSource source;
  std::vector<korvel::history::IndexedText> texts;
  if (!korvel::history::readTextIndex(in, source, texts)) return 0;
  check(headRead && head.path == source.path && head.identity == source.identity &&
            head.folding == source.folding,
        "the head names the source the whole index names");
  korvel::history::TextIndexWriter w;
  w.start(source);
  for (const auto& t : texts) {
    check(
        t.folded.data() >= in.data() && t.folded.data() + t.folded.size() <= in.data() + in.size(),
        "texts lie inside the bytes");
    w.add(t.lineOffset, t.lineBytes, t.folded);
  }
  check(w.finish() == in, "an accepted index is what the writer writes");
  return 0;
}
