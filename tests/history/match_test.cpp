#include "history/match.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <string>
#include <vector>

#include "platform/simd.h"
#include "platform/utf8.h"

namespace korvel::history {
namespace {

TEST(FoldCase, FoldsByUnicodeRulesAndKeepsInvalidBytes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Hello WORLD 42", "hello world 42"},
      {"ÉCOLE École", "école école"},
      {"ΣΊΣΥΦΟΣ σίσυφος", "σίσυφοσ σίσυφοσ"},  // final sigma folds with the others
      {"Straße", "strasse"},                     // full folding: one code point, two
      {"中文 かな", "中文 かな"},                  // no case: unchanged
      {std::string("a\xff" "B\xc3", 4), std::string("a\xff" "b\xc3", 4)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(foldCase(c.in), c.want) << c.in;
}

// Every code point, alone and inside ASCII (where whole runs of ASCII are
// folded at once), folds as utf8proc's full case folding says.
TEST(FoldCase, EveryCodePointAsUtf8procFoldsIt) {
  const auto encode = [](char32_t cp) {
    std::string s;
    utf8::append(s, cp);
    return s;
  };
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not characters and have no valid UTF-8 form, so there is nothing to encode.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // Full case folding gives at most three code points, so eight slots hold any result and n
    // stays within the array.
    utf8proc_int32_t folded[8];
    int last = 0;
    const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), folded, 8,
                                                       UTF8PROC_CASEFOLD, &last);
    std::string want;
    for (utf8proc_ssize_t k = 0; k < n; ++k) want += encode(static_cast<char32_t>(folded[k]));
    // A negative n is an error code, not a length; such a code point is expected back unchanged.
    if (n <= 0) want = encode(cp);
    const std::string in = encode(cp);
    ASSERT_EQ(foldCase(in), want) << std::hex << static_cast<std::uint32_t>(cp);
    // The longer check runs for all one- and two-byte code points and for a sample above them,
    // which keeps the loop short. The tail @[`{ holds the direct neighbours of A, Z, a and z, so a
    // letter range one too wide would change it.
    if (cp % 97 == 0 || cp < 0x800) {
      ASSERT_EQ(foldCase("ABCDEFGHIJ" + in + "KlMnOpQrStUvWxYz@[`{"), "abcdefghij" + want + "klmnopqrstuvwxyz@[`{")
          << std::hex << static_cast<std::uint32_t>(cp);
    }
  }
}

TEST(ParseQuery, SplitsAtAnyWhiteSpaceAndFolds) {
  EXPECT_EQ(parseQuery("  Foo\tBAR  ").words, (std::vector<std::string>{"foo", "bar"}));
  EXPECT_EQ(parseQuery("日本\u3000語").words, (std::vector<std::string>{"日本", "語"}));
  // Quotes and backslashes have no special meaning in a query: they stay in the word as typed.
  EXPECT_EQ(parseQuery("say \"hi\\\"").words, (std::vector<std::string>{"say", "\"hi\\\""}));
  EXPECT_TRUE(parseQuery(" \u00a0 ").empty());
}

TEST(MatchesFolded, EveryWordMustOccur) {
  struct Case {
    const char* text;
    const char* query;
    bool want;
  };
  const Case cases[] = {
      {"Fix the Login bug", "login FIX", true},
      {"Fix the Login bug", "login crash", false},
      {"Résumé parsing", "RÉSUMÉ", true},
      {"ΟΔΟΣ", "οδος", true},
      {"修复登录页面的问题", "登录 问题", true},
      {"修复登录页面的问题", "注册", false},
      {"anything", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesFolded(foldCase(c.text), parseQuery(c.query)), c.want)
        << c.text << " / " << c.query;
  }
}

// findWord looks for a word's least common byte first (with the vector
// code, for its two least common bytes at once, 16 or 32 starts at a
// time); std::string_view::find is the oracle for every word cut from the
// texts (and a few absent ones) at every starting offset, at every vector
// level. The longer texts put the words across and at the ends of the
// vector blocks, and repeat the anchor bytes where the word is not.
TEST(FindWord, AgreesWithStdFind) {
  std::vector<std::string> texts = {
      "fix the parser, then fix the fixture",
      "abababac aaab",
      "缓存 修复缓存的问题 存缓",
      "zq\n\"quoted\" x",
      "é e\xcc\x81 ß ss",
      "",
  };
  std::string ks(70, 'k');
  ks[33] = 'q';
  ks += "kq";
  texts.push_back(ks);  // "kq" in the second block and as the last two bytes
  std::string spread;
  for (int i = 0; i < 5; ++i) spread += "pxrpxr 修复 the pa rser; ";
  spread += "parser";
  texts.push_back(spread);
  std::string cjk;
  for (int i = 0; i < 12; ++i) cjk += "登陆录缓";  // the anchors of 登录 apart, many times
  texts.push_back(cjk + "登录");
  std::vector<std::string> words = {"zzz", "缓缓", "fixx", "\xff", "ab ab", "parser",
                                    "kq",  "kkq",  "pxr",  "rser;", "登录", "录缓登"};
  for (const auto& t : texts) {
    if (t.size() > 40) continue;  // the long ones are for the words above
    for (std::size_t len = 1; len <= 6; ++len) {
      for (std::size_t at = 0; at + len <= t.size(); ++at) words.push_back(t.substr(at, len));
    }
  }
  for (const platform::Simd level : platform::simdLevels()) {
    const platform::ScopedSimdForTesting use(level);
    for (const auto& t : texts) {
      for (const auto& w : words) {
        for (std::size_t from = 0; from <= t.size() + 1; ++from) {
          ASSERT_EQ(findWord(t, w, from), std::string_view(t).find(w, from))
              << '"' << t << "\" / \"" << w << "\" from " << from << ", level " << static_cast<int>(level);
        }
      }
    }
    EXPECT_EQ(findWord("abc", "", 2), 2u);
    EXPECT_EQ(findWord("abc", "", 4), std::string_view::npos);
  }
}

TEST(MatchRanges, RangesAreInTheUnfoldedTextOnCodePointBoundaries) {
  struct Case {
    std::string text, query;
    std::vector<MatchRange> want;
  };
  // Ranges are half-open byte offsets, sorted and merged: in "abcdef", bcd gives 1 to 4 and cde 2
  // to 5, reported as the single range 1 to 5.
  const Case cases[] = {
      {"Go go GO", "go", {{0, 2}, {3, 5}, {6, 8}}},
      {"abcdef", "bcd cde", {{1, 5}}},  // overlapping occurrences merge
      {"ab cd", "b c", {{1, 2}, {3, 4}}},
      {"ÉTÉ", "été", {{0, 5}}},               // two-byte letters
      {"Straße!", "s", {{0, 1}, {4, 6}}},     // half of ß's folding covers all of ß
      {"问题和问题", "问题", {{0, 6}, {9, 15}}},
      {"nothing here", "zzz", {}},
      {"", "a", {}},
      {"abc", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchRanges(c.text, parseQuery(c.query)), c.want) << c.text << " / " << c.query;
  }
}

}  // namespace
}  // namespace korvel::history
