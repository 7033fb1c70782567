// The search reading a session through an index file whose texts are
// arbitrary bytes (the head naming the session as it is, so that the texts
// are read): it never reads outside the index, never asks for more memory
// than the files hold (libFuzzer's malloc limit catches a length taken on
// trust), and when the index is not a well-formed one it answers what
// reading the session file answers.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "history/file_searcher.h"
#include "history/search_index.h"
#include "platform/fs.h"

using korvel::fuzz::check;
namespace h = korvel::history;

namespace {

struct Setup {
  std::string dir, session, indexFile, head;
  h::Query query = h::parseQuery("apple");
  std::int64_t rawHits = 0;
  h::HitLine rawFirst;

  Setup() {
    dir = (std::filesystem::temp_directory_path() / ("korvel-fuzz-index-" + std::to_string(::getpid())))
              .string();
    std::filesystem::create_directories(dir);
    session = dir + "/s.jsonl";
    const std::string lines =
        R"({"type":"user","message":{"role":"user","content":"an apple a day"}})"
        "\n"
        R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Apple pie"}]}})"
        "\n"
        R"({"type":"user","message":{"role":"user","content":"banana"}})"
        "\n";
    (void)korvel::platform::writeFileAtomic(session, lines);
    indexFile = dir + "/index.idx";
    std::atomic<bool> stop{false};
    h::FileSearcher searcher(query, stop);
    check(searcher.search(session, rawHits, rawFirst) == h::ReadOutcome::Read, "the session reads");
    // A real index, made by a search, gives the head naming the session.
    std::int64_t hits = 0;
    h::HitLine first;
    check(searcher.searchIndexed(session, indexFile, hits, first) == h::ReadOutcome::Read,
          "the index is made");
    std::string bytes;
    check(!korvel::platform::readFile(indexFile, bytes), "the index reads");
    h::TextIndexSource source;
    check(h::readTextIndexSource(bytes, source), "the index has a head");
    head = bytes.substr(0, static_cast<std::size_t>(source.path.data() + source.path.size() - bytes.data()));
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  // The input's first 8 bytes are the count, the rest the texts.
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string count = in.substr(0, 8) + std::string(8 - std::min<std::size_t>(8, in.size()), '\0');
  const std::string texts = in.size() > 8 ? in.substr(8) : std::string();
  const std::string index = setup.head + texts + count + std::string(h::kTextIndexEnd);
  if (korvel::platform::writeFileAtomic(setup.indexFile, index)) return 0;

  h::TextIndexSource source;
  std::vector<h::IndexedText> parsed;
  bool wellFormed = h::readTextIndex(index, source, parsed);
  korvel::platform::FileIdentity id;
  check(!korvel::platform::fileIdentity(setup.session, id), "the session is there");
  for (const auto& t : parsed) wellFormed = wellFormed && h::textFits(t, id);

  std::atomic<bool> stop{false};
  h::FileSearcher searcher(setup.query, stop);
  std::int64_t hits = 0;
  h::HitLine first;
  check(searcher.searchIndexed(setup.session, setup.indexFile, hits, first) == h::ReadOutcome::Read,
        "the search reads the session one way or the other");
  check(hits >= 0, "a count of hits");
  if (!wellFormed) {
    check(hits == setup.rawHits && first == setup.rawFirst,
          "an index not well formed answers as the session file does");
  }
  return 0;
}
