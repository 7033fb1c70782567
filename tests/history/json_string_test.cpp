#include "history/json_string.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cstdio>
#include <optional>
#include <random>
#include <string>

namespace korvel::history {
namespace {

// The end of a string's bytes a byte at a time: the closing quote's index.
std::optional<std::size_t> plainEnd(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '"') return i;
    i += s[i] == '\\' ? 2 : 1;
  }
  return std::nullopt;
}

// What a strict JSON reader (nlohmann's) takes, less escapes of surrogates.
std::optional<std::size_t> strictEnd(const std::string& s) {
  const auto end = plainEnd(s);
  if (!end) return std::nullopt;
  const std::string body = s.substr(0, *end);
  if (nlohmann::json::parse("\"" + body + "\"", nullptr, false).is_discarded()) return std::nullopt;
  for (std::size_t i = 0; i + 2 < body.size(); ++i) {
    if (body[i] == '\\' && body[i + 1] == '\\') {
      ++i;
      continue;
    }
    if (body[i] == '\\' && body[i + 1] == 'u' && (body[i + 2] | 0x20) == 'd' && i + 3 < body.size() &&
        std::string("89abcdefABCDEF").find(body[i + 3]) != std::string::npos) {
      return std::nullopt;
    }
  }
  return end;
}

std::string hex(const std::string& s) {
  std::string out;
  for (const char c : s) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x ", static_cast<unsigned char>(c));
    out += b;
  }
  return out;
}

std::optional<std::size_t> asIndex(const char* at, const std::string& s) {
  if (at == nullptr) return std::nullopt;
  return static_cast<std::size_t>(at - s.data());
}

TEST(JsonString, EndsAsAByteByByteReaderFinds) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> plain, checked;
  };
  const std::string a63(63, 'a'), a64(64, 'a');
  const Case cases[] = {
      {"\"", 0, 0},
      {"ab\"", 2, 2},
      {"a\\\"b\"", 4, 4},
      {"a\\\\\"", 3, 3},
      {"a\\\\\\\"\"", 5, 5},
      {"no end", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {a63 + "\\\"x\"", 66, 66},          // an escape across two blocks
      {a63 + "\\\\\"", 65, 65},           // a pair across two blocks
      {a64 + "\"", 64, 64},               // the quote opens the second block
      {a63 + "\\", std::nullopt, std::nullopt},
      {"caf\xC3\xA9 \xE7\x99\xBB\"", 9, 9},
      {"bad \xFF\"", 5, std::nullopt},
      {"cut \xE7\x99\"", 6, std::nullopt},
      {"overlong \xC0\xAF\"", 11, std::nullopt},
      {"surrogate \xED\xA0\x80\"", 13, std::nullopt},
      {"tab\there\"", 8, std::nullopt},
      {"\\q\"", 2, std::nullopt},
      {"\\u00e9\"", 6, 6},
      {"\\u00e\"", 5, std::nullopt},
      {"\\ud83d\\ude00\"", 12, std::nullopt},  // a pair: left to a full decoder
      {"ok\",\"\xFF\"", 2, 2},                  // what follows the end is not looked at
  };
  for (const Case& c : cases) {
    const char* b = c.bytes.data();
    const char* e = b + c.bytes.size();
    EXPECT_EQ(asIndex(stringEnd(b, e), c.bytes), c.plain) << c.bytes;
    EXPECT_EQ(asIndex(checkedStringEnd(b, e), c.bytes), c.checked) << c.bytes;
  }
}

// Strings made of pieces that matter to the scan (runs of backslashes,
// escaped quotes, multibyte characters, faults) at every distance from the
// 64-byte blocks, against the byte-by-byte reader and a strict JSON reader
// (also for the text unescaped).
TEST(JsonString, RandomStringsAgreeWithTheOracles) {
  const std::string pieces[] = {"a",      "text ",      "\\\"",   "\\\\",   "\\",          "\"",
                                "\\n",    "\\u00e9",    "\\u00",  "\\ud83d", "\xC3\xA9",   "\xE7\x99\xBB",
                                "\xF0\x9F\x98\x80", "\xE7\x99", "\xFF",   "\x01",  "\\\\\\\\\\", "/",
                                std::string(40, 'x'), "\xF4\x90\x80\x80", "\\x"};
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(0, 40);
  int ended = 0, checkedEnded = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    for (int k = count(rng); k > 0; --k) s += pieces[pick(rng)];
    if (round % 3 == 0) s.insert(0, std::string(static_cast<std::size_t>(round % 64), 'p'));
    const char* b = s.data();
    const char* e = b + s.size();
    const auto plain = plainEnd(s), strict = strictEnd(s);
    ASSERT_EQ(asIndex(stringEnd(b, e), s), plain) << hex(s);
    ASSERT_EQ(asIndex(checkedStringEnd(b, e), s), strict) << hex(s);
    if (strict) {
      // What the checked scan accepts is unescaped as the strict reader does.
      const std::string body = s.substr(0, *strict);
      std::string text = "kept";
      appendUnescaped(body, text);
      ASSERT_EQ(text, "kept" + nlohmann::json::parse("\"" + body + "\"").get<std::string>()) << hex(s);
    }
    ended += plain.has_value();
    checkedEnded += strict.has_value();
  }
  // Both kinds of outcome were met many times.
  EXPECT_GT(ended, 5000);
  EXPECT_GT(checkedEnded, 1000);
  EXPECT_GT(20000 - checkedEnded, 1000);
}

}  // namespace
}  // namespace korvel::history
