// The session record decoder on arbitrary lines: it never throws or
// crashes, and what it gives holds together (entries exactly when it says
// so, nothing kept from an unreadable line, result sizes that match their
// texts, texts that are UTF-8 as the JSON strings were).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "history/json_string.h"
#include "history/record.h"
#include "fuzz_checks.h"

using namespace korvel::history;
using korvel::fuzz::check;
using korvel::fuzz::validUTF8;

namespace {

void checkLine(std::string_view line) {
  const DecodedLine d = decodeLine(line);
  check((d.status == LineStatus::Entries) == !d.entries.empty(), "entries when Entries");
  if (d.status == LineStatus::Unreadable) check(d.time.isZero(), "no time when unreadable");
  // Invalid JSON is unreadable, once lone surrogates and invalid bytes are
  // made U+FFFD (which the JSON library refuses).
  std::string repaired(line);
  repairJSONText(line, repaired);
  if (!nlohmann::json::accept(repaired)) {
    check(d.status == LineStatus::Unreadable, "invalid JSON is unreadable");
  }
  for (const Entry& e : d.entries) {
    check(validUTF8(e.text) && validUTF8(e.tool), "texts are UTF-8");
    if (e.kind == EntryKind::ToolResult) check(e.size == e.text.size(), "result size");
    if (e.kind != EntryKind::ToolCall) check(e.tool.empty(), "tool name only on calls");
    if (e.kind == EntryKind::User || e.kind == EntryKind::Assistant) {
      check(!e.text.empty(), "messages have text");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkLine(in);
  for (std::size_t start = 0; start < in.size();) {
    std::size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) nl = in.size();
    checkLine(in.substr(start, nl - start));
    start = nl + 1;
  }
  return 0;
}
