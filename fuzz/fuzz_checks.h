#pragma once
// Checks shared by the fuzz targets: a failed property aborts with its name,
// so the fuzzer keeps the input that broke it.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/utf8.h"

namespace korvel::fuzz {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// Every byte of `s` belongs to a valid, shortest-form UTF-8 sequence.
inline bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t c = korvel::utf8::decode(s, i);
    if (c == korvel::utf8::kReplacement && i == at + 1) return false;
  }
  return true;
}

}  // namespace korvel::fuzz
