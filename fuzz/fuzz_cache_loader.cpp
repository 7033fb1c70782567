// The session cache decoder: any bytes decode or are refused without harm;
// it never accepts what the JSON library's decoding refuses, agrees with it
// when both accept, and what decodes encodes and decodes back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "history/cache.h"

using namespace korvel::history;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CacheMap m;
  CacheMap ref;
  bool refOk = decodeCacheWithLibrary(in, ref);
  if (!decodeCache(in, m)) {
    if (!m.empty()) std::abort();
    return 0;
  }
  if (!refOk || !(ref == m)) {
    std::fprintf(stderr, "decoder and library disagree (library %s)\n", refOk ? "ok" : "refused");
    std::abort();
  }
  CacheMap back;
  std::string text = encodeCache(m);
  if (!decodeCache(text, back)) {
    std::fprintf(stderr, "encoded cache does not decode: %s\n", text.c_str());
    std::abort();
  }
  // Entries with times outside years 0..9999 are not written; keys and texts
  // that are not UTF-8 cannot come out of the decoder.
  for (const auto& [id, e] : back) {
    auto it = m.find(id);
    if (it == m.end() || !(it->second == e)) {
      std::fprintf(stderr, "round trip changed entry %s\n", id.c_str());
      std::abort();
    }
  }
  if (encodeCache(back) != text) std::abort();
  return 0;
}
