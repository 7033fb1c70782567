// Manifest decoding and version comparison on arbitrary server answers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel::update;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto info = parseManifest(in)) {
    const bool newer = semverCompare(kVersion, info->Version);
    // A version is never newer than itself, and never both ways round.
    if (semverCompare(info->Version, info->Version)) std::abort();
    if (newer && semverCompare(info->Version, kVersion)) std::abort();
  }

  // The input as two versions, split at the first line break.
  const auto nl = in.find('\n');
  const std::string a(in.substr(0, nl));
  const std::string b(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
  if (semverCompare(a, b) && semverCompare(b, a)) std::abort();
  if (parseSemverPart(a) < 0) std::abort();
  return 0;
}
