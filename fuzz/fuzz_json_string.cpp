// The 64-byte string scans on arbitrary bytes: the end they find is the one
// a byte-by-byte reader finds, and the checked one accepts exactly what a
// strict JSON reader accepts (less escapes of surrogates); neither reads
// outside the bytes given. What the checked one accepts, appendUnescaped
// decodes as the strict reader does.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "history/json_string.h"

using korvel::fuzz::check;

namespace {

const char* plainEnd(const char* p, const char* end) {
  while (p < end) {
    if (*p == '"') return p;
    if (*p == '\\' && end - p < 2) return nullptr;
    p += *p == '\\' ? 2 : 1;
  }
  return nullptr;
}

bool escapesASurrogate(const std::string& body) {
  for (std::size_t i = 0; i + 3 < body.size(); ++i) {
    if (body[i] != '\\') continue;
    if (body[i + 1] == 'u' && (body[i + 2] | 0x20) == 'd' &&
        std::string("89abcdefABCDEF").find(body[i + 3]) != std::string::npos) {
      return true;
    }
    ++i;  // the escaped character
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so that reading past it is caught.
  std::vector<char> bytes(data, data + size);
  const char* b = bytes.data();
  const char* e = b + bytes.size();
  const char* plain = plainEnd(b, e);
  check(korvel::history::stringEnd(b, e) == plain, "stringEnd as a byte-by-byte reader");
  const char* checked = korvel::history::checkedStringEnd(b, e);
  if (plain == nullptr) {
    check(checked == nullptr, "no checked end without an end");
    return 0;
  }
  const std::string body(b, plain);
  const nlohmann::json parsed = nlohmann::json::parse("\"" + body + "\"", nullptr, false);
  const bool strict = !parsed.is_discarded() && !escapesASurrogate(body);
  check(checked == (strict ? plain : nullptr), "checkedStringEnd as a strict reader");
  if (strict) {
    std::string text = "kept";
    korvel::history::appendUnescaped(body, text);
    check(text == "kept" + parsed.get<std::string>(), "appendUnescaped as a strict reader decodes");
  }
  // The full decoder: what the JSON library reads once lone surrogates and
  // invalid bytes are made U+FFFD, always UTF-8.
  std::string text;
  const bool decoded = korvel::history::appendJSONText(body, text);
  std::string repaired = "\"" + body + "\"";
  korvel::history::repairJSONText("\"" + body + "\"", repaired);
  const nlohmann::json fixed = nlohmann::json::parse(repaired, nullptr, false);
  check(decoded == fixed.is_string(), "appendJSONText as the library reads the repaired text");
  if (decoded) check(text == fixed.get<std::string>(), "appendJSONText's text");
  return 0;
}
