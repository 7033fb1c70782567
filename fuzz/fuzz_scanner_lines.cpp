// The line tests, the one-pass line classifier (which must agree with the
// byte searches exactly), string extraction, user messages, RFC 3339 times,
// a reply's token usage (against the same rule applied to the JSON
// library's reading, and read in one pass with the texts as each reading
// alone reads it), and whole files built from the input through the
// scanner and the summary message extraction.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "history/json_skim.h"
#include "history/json_string.h"
#include "history/reply_skim.h"
#include "history/rfc3339.h"
#include "history/scanner.h"
#include "history/summary.h"
#include "history/usage.h"
#include "fuzz_checks.h"

using namespace korvel::history;
using korvel::fuzz::check;
using korvel::fuzz::validUTF8;

namespace {

std::size_t valuePos(std::string_view line, std::string_view prefix) {
  std::size_t at = line.find(prefix);
  return at == std::string_view::npos ? LineFacts::npos : at + prefix.size() - 1;
}

enum class Want { Nothing, Counted, Odd };

// A token value by the counting rule, read from the library's value.
Want tokenOf(const nlohmann::json& obj, const char* key, std::int64_t& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Want::Nothing;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 1'000'000'000'000u) {
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return Want::Counted;
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= 1'000'000'000'000) {
    out = it->get<std::int64_t>();
    return Want::Counted;
  }
  return Want::Odd;
}

// What one record should add, by the rule in usage.h, from the library's
// reading of the whole line.
Want wantedUsage(const nlohmann::json& j, TokenCounts& t) {
  if (!j.is_object() || j.value("type", nlohmann::json()) != "assistant") return Want::Nothing;
  const auto m = j.find("message");
  if (m == j.end() || !m->is_object()) return Want::Nothing;
  const auto u = m->find("usage");
  if (u == m->end() || !u->is_object() || m->value("model", nlohmann::json()) == "<synthetic>") return Want::Nothing;
  std::int64_t write = 0, w5 = 0, w1 = 0;
  const Want v[] = {tokenOf(*u, "input_tokens", t.input), tokenOf(*u, "output_tokens", t.output),
                    tokenOf(*u, "cache_creation_input_tokens", write), tokenOf(*u, "cache_read_input_tokens", t.cacheRead)};
  if (std::all_of(std::begin(v), std::end(v), [](Want w) { return w == Want::Nothing; })) return Want::Nothing;
  if (std::any_of(std::begin(v), std::end(v), [](Want w) { return w == Want::Odd; })) return Want::Odd;
  Want a = Want::Nothing, b = Want::Nothing;
  if (const auto cc = u->find("cache_creation"); cc != u->end() && cc->is_object()) {
    a = tokenOf(*cc, "ephemeral_5m_input_tokens", w5);
    b = tokenOf(*cc, "ephemeral_1h_input_tokens", w1);
  }
  if (a == Want::Odd || b == Want::Odd) return Want::Odd;
  const bool split = a == Want::Counted || b == Want::Counted;
  t.cacheWrite5m = split ? std::max(w5, write - w1) : write;
  t.cacheWrite1h = split ? w1 : 0;
  return Want::Counted;
}

// The counter on one line agrees with the rule applied to the library's
// reading, on the lines the library reads, except where the two differ by
// design: escapes (the library decodes keys and values, the counter takes
// them as written), a byte-order mark (the library passes over one), and
// nesting past the skim's depth (the counter says it could not count).
void checkUsage(std::string_view line) {
  if (line.find('\\') != std::string_view::npos || line.starts_with("\xEF\xBB\xBF")) return;
  if (std::count(line.begin(), line.end(), '{') + std::count(line.begin(), line.end(), '[') > 200) return;
  const LineFacts f = classifyLine(line);
  if (!countsForSession(f) || !f.assistant) return;
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded()) return;
  UsageCounter counter;
  counter.line(line, f);
  const FileUsage got = counter.finish();
  TokenCounts want;
  switch (wantedUsage(j, want)) {
    case Want::Nothing:
      check(got.total().empty(), "nothing counted");
      break;
    case Want::Counted:
      check(got.total() == want, "tokens as the library reads them");
      check(!got.uncounted, "counted, not odd");
      break;
    case Want::Odd:
      check(got.total().empty() && got.uncounted, "odd values are not counted and are told");
      break;
  }
}

// Where the one pass that reads a reply's parts with the glance's texts
// does not give up, the glance alone and the reply skim alone read the
// line and find the same.
void checkOnePass(std::string_view line) {
  ReplyParts one, alone;
  std::vector<SkimText> texts, glanced;
  bool user = false, glancedUser = false;
  if (!ReplySkim().read(line, one, texts, user)) return;
  check(Skim<false>().read(line, glanced, glancedUser), "the glance reads what the one pass reads");
  check(user == glancedUser && texts.size() == glanced.size(), "the glance's texts");
  for (std::size_t i = 0; i < texts.size() && i < glanced.size(); ++i) {
    check(texts[i].raw == glanced[i].raw && texts[i].form == glanced[i].form, "the glance's text");
  }
  check(ReplySkim().read(line, alone), "the reply skim reads what the one pass reads");
  check(one.type == alone.type && one.timestamp == alone.timestamp && one.requestId == alone.requestId &&
            one.model == alone.model && one.id == alone.id && one.usage == alone.usage,
        "the reply's parts");
  for (int k = 0; k < kTokenKinds; ++k) check(one.tokens[k] == alone.tokens[k], "the reply's tokens");
}

void checkLine(std::string_view line) {
  LineFacts f = classifyLine(line);
  check(f.hasType == hasType(line), "hasType");
  check(f.queueOperation == matchType(line, "queue-operation"), "queue-operation");
  check(f.customTitle == matchType(line, "custom-title"), "custom-title");
  check(f.user == matchType(line, "user"), "user");
  check(f.assistant == matchType(line, "assistant"), "assistant");
  check(f.awaySummary == matchSubtype(line, "away_summary"), "away_summary");
  check(f.meta == (line.find("\"isMeta\":true") != std::string_view::npos), "isMeta");
  check(f.toolResult == (line.find("\"tool_use_id\":") != std::string_view::npos), "tool_use_id");
  check(f.cwd == valuePos(line, "\"cwd\":\""), "cwd");
  check(f.timestamp == valuePos(line, "\"timestamp\":\""), "timestamp");
  check(f.customTitleValue == valuePos(line, "\"customTitle\":\""), "customTitle");
  check(f.content == valuePos(line, "\"content\":\""), "content");

  std::string msg = extractUserMsg(line);
  check(validUTF8(msg), "user message is UTF-8");

  // extractJSONString agrees with decoding the same bytes by the JSON library
  // once lone surrogates and invalid bytes are made U+FFFD, which the
  // library refuses; its text is always UTF-8.
  std::string out;
  bool ok = extractJSONString(line, out);
  std::size_t end = findStringEnd(line);
  check(end <= line.size(), "findStringEnd in range");
  check(!ok || validUTF8(out), "extractJSONString gives UTF-8");
  if (!line.empty() && line[0] == '"') {
    const std::string_view str = line.substr(0, end);
    std::string repaired(str);
    repairJSONText(str, repaired);
    auto j = nlohmann::json::parse(repaired, nullptr, false);
    check(ok == j.is_string(), "extractJSONString vs library");
    if (ok) check(out == j.get<std::string>(), "extractJSONString value");
  } else {
    check(!ok, "extractJSONString needs a quote");
  }

  checkUsage(line);
  checkOnePass(line);

  Instant t;
  if (parseRFC3339(line, t)) {
    Instant back;
    check(parseRFC3339(formatRFC3339(t), back), "time round trip parses");
    check(back.sameInstant(t) && back.offset == t.offset, "time round trip");
  }
}

// One file per fuzzing process, removed when it ends.
struct TempFile {
  std::string path = "/tmp/korvel-fuzz-lines-" + std::to_string(::getpid()) + ".jsonl";
  ~TempFile() { ::unlink(path.c_str()); }
};

std::string tempPath() {
  static TempFile f;
  return f.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkLine(in);
  std::size_t lines = 1;
  for (std::size_t start = 0; start <= in.size();) {
    std::size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) nl = in.size();
    if (nl != in.size()) ++lines;
    checkLine(in.substr(start, nl - start));
    start = nl + 1;
  }

  const std::string path = tempPath();
  if (std::FILE* fp = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    // The pairs found while reading are the pairs of each line found alone.
    korvel::platform::InputFile file;
    if (!file.open(path)) {
      LineReader reader(file);
      QuoteColons pairs;
      std::string_view line;
      while (nextLine(reader, line, pairs)) {
        const QuoteColons alone = quoteColonsOf(line);
        check(std::equal(pairs.begin(), pairs.end(), alone.begin(), alone.end()), "pairs");
      }
    }
    auto s = scanSessionFile(path, "id");
    if (s) {
      check(s->MsgCount >= 0 && static_cast<std::size_t>(s->MsgCount) <= lines, "count");
      check(s->StartTime.isZero() == s->EndTime.isZero() || s->StartTime.isZero(), "times set");
      check(!s->EndTime.before(s->StartTime) || s->EndTime.isZero(), "start before end");
      check(s->Cwd.find('\\') == std::string::npos, "cwd slashes");
      check(validUTF8(s->Cwd) && validUTF8(s->FirstMsg) && validUTF8(s->CustomTitle) &&
                validUTF8(s->AwaySummary),
            "texts are UTF-8");
    }
    std::string msgs = extractMessagesForSummary(path);
    check(validUTF8(msgs), "messages are UTF-8");
  }
  return 0;
}
