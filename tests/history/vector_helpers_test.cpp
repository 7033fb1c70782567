// The byte scanners' vector code against plain byte loops, at every level
// the build and the processor offer (plain, SSE2, AVX2), for every start
// alignment within a 64-byte block and every length up to a few blocks.
// Each input sits at the very end of its own allocation, so that a read
// past it is caught under AddressSanitizer.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "history/json_string.h"
#include "history/line_reader.h"
#include "history/match.h"
#include "history/scanner.h"
#include "history/search_matcher.h"
#include "platform/fs.h"
#include "platform/simd.h"
#include "support/temp_home.h"

namespace korvel::history {
namespace {

using platform::Simd;

constexpr std::size_t npos = std::string_view::npos;
constexpr std::size_t kAlignments = 64;
constexpr std::size_t kMaxLength = 200;

const char* levelName(Simd s) {
  switch (s) {
    case Simd::Plain: return "plain";
    case Simd::SSE2: return "SSE2";
    case Simd::AVX2: return "AVX2";
  }
  return "?";
}

// `text` copied to the end of an allocation of its own, starting `align`
// bytes past a 64-byte boundary.
class Placed {
 public:
  Placed(std::string_view text, std::size_t align)
      : store_(new (std::align_val_t{64}) char[align + text.size()]), at_(store_.get() + align),
        size_(text.size()) {
    if (!text.empty()) std::memcpy(at_, text.data(), text.size());
  }
  const char* data() const { return at_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {at_, size_}; }

 private:
  struct Free {
    void operator()(char* p) const { ::operator delete[](p, std::align_val_t{64}); }
  };
  std::unique_ptr<char[], Free> store_;
  char* at_;
  std::size_t size_;
};

// Random bytes drawn from `alphabet`, so the bytes each helper looks for
// turn up often and in every position of a block.
std::string randomText(std::mt19937& rng, std::size_t n, std::string_view alphabet) {
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string s(n, ' ');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

// Runs `check(align, length, text)` for every alignment and length, with a
// few texts each, at every level.
template <typename Check>
void everyPlacement(std::string_view alphabet, Check&& check) {
  for (Simd level : platform::simdLevels()) {
    SCOPED_TRACE(levelName(level));
    platform::ScopedSimdForTesting use(level);
    std::mt19937 rng(7);
    for (std::size_t n = 0; n <= kMaxLength; ++n) {
      for (std::size_t align = 0; align < kAlignments; ++align) {
        const std::string text = randomText(rng, n, alphabet);
        const Placed placed(text, align);
        check(placed, text);
        if (::testing::Test::HasFailure()) {
          ADD_FAILURE() << "align " << align << ", length " << n << ": \"" << text << "\"";
          return;
        }
      }
    }
  }
}

// ---- the references ----

std::size_t plainFindKey(std::string_view s, const RawKey& k) {
  const std::size_t m = k.bytes.size();
  for (std::size_t i = 0; i + m <= s.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < m && same; ++j) same = static_cast<char>(s[i + j] | k.fold[j]) == k.bytes[j];
    if (same) return i;
  }
  return npos;
}

std::size_t plainAfterLastLineEnd(std::string_view s, std::size_t from) {
  for (std::size_t end = s.size(); end > from; --end) {
    if (s[end - 1] == '\n') return end;
  }
  return from;
}

std::vector<std::uint32_t> plainPairs(std::string_view line) {
  std::vector<std::uint32_t> out;
  for (std::size_t c = 2; c < line.size(); ++c) {
    if (line[c] == ':' && line[c - 1] == '"') out.push_back(static_cast<std::uint32_t>(c));
  }
  return out;
}

// The closing quote of the string whose bytes start at s[0]: the first
// quote not escaped by the backslash before it.
std::size_t plainStringEnd(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return npos;
}

std::size_t offsetOf(const char* found, const Placed& p) {
  return found == nullptr ? npos : static_cast<std::size_t>(found - p.data());
}

// ---- the helpers ----

TEST(VectorHelpers, FindKey) {
  // A one-byte key, one whose letters fold, and one long enough to reach
  // across a 16- and a 32-byte block.
  for (const char* word : {"a", "aB", "ab:aab\"a", "abababababababababababababababababab"}) {
    SCOPED_TRACE(word);
    const RawKey k = keyOf(word);
    ASSERT_FALSE(k.bytes.empty());
    everyPlacement("aAbB:\"x", [&](const Placed& p, const std::string& text) {
      EXPECT_EQ(findKey(p.data(), p.size(), k), plainFindKey(text, k));
    });
  }
}

// The search's first look at a run of lines: the key or a stand-in for it
// (an escape, a character that folds to the key's letters). Its plain form
// is findKey's and a byte-by-byte look for the stand-ins. A candidate is a
// place worth a look, not a hit: the vector code may stop earlier (at a
// lead byte whose character turns out not to fold to the key, or at a
// backslash that is itself escaped), but never later than the plain code,
// or a line the plain code looks at would be passed over. mayHold must
// agree exactly.
TEST(VectorHelpers, NextCandidateAndMayHoldAgreeWithThePlainCode) {
  const std::string_view alphabet[] = {
      "kK\\u0:\"x",                         // escapes: \u004b stands for k
      "ok\xe2\x84\xaa\xc3\x9f\\/sS",        // the Kelvin sign folds to k; ß to ss
  };
  for (const char* word : {"k", "ok", "kok", "s/s", "strasse"}) {
    SCOPED_TRACE(word);
    const RawMatcher matcher(parseQuery(word));
    for (std::string_view a : alphabet) {
      std::vector<std::pair<std::size_t, bool>> plain;
      bool first = true;
      for (Simd level : platform::simdLevels()) {
        SCOPED_TRACE(levelName(level));
        platform::ScopedSimdForTesting use(level);
        std::mt19937 rng(11);
        std::size_t k = 0;
        for (std::size_t n = 0; n <= kMaxLength; ++n) {
          for (std::size_t align = 0; align < kAlignments; align += 7) {
            const std::string text = randomText(rng, n, a);
            const Placed p(text, align);
            const std::pair<std::size_t, bool> got{matcher.nextCandidate(p.data(), p.size()),
                                                   matcher.mayHold(p.view())};
            if (first) {
              plain.push_back(got);
            } else {
              ASSERT_LE(got.first, plain[k].first) << "align " << align << ", length " << n << ": \"" << text << "\"";
              ASSERT_EQ(got.second, plain[k].second) << "align " << align << ", length " << n << ": \"" << text << "\"";
            }
            ++k;
          }
        }
        first = false;
      }
    }
  }
}

TEST(VectorHelpers, AfterLastLineEnd) {
  everyPlacement("\nxy", [](const Placed& p, const std::string& text) {
    for (std::size_t from : {std::size_t{0}, text.size() / 3, text.size()}) {
      EXPECT_EQ(afterLastLineEnd(p.data(), from, p.size()), plainAfterLastLineEnd(text, from)) << "from " << from;
    }
  });
}

TEST(VectorHelpers, QuoteColonPairs) {
  everyPlacement("\":x\n", [](const Placed& p, const std::string& text) {
    const QuoteColons pairs = quoteColonsOf(p.view());
    EXPECT_EQ(std::vector<std::uint32_t>(pairs.begin(), pairs.end()), plainPairs(text));
  });
}

TEST(VectorHelpers, StringEnd) {
  everyPlacement("\"\\xyz", [](const Placed& p, const std::string& text) {
    EXPECT_EQ(offsetOf(stringEnd(p.data(), p.data() + p.size()), p), plainStringEnd(text));
  });
}

// The checked end is the plain end where the string's bytes up to it are
// what a strict reader takes, and nothing otherwise; every level must
// judge each string as the plain code does.
TEST(VectorHelpers, CheckedStringEndAgreesWithThePlainCode) {
  const std::string_view alphabet = "\"\\nu0d8a\x01\xc3\xa9\xe2\x82\xac\xf0\x80xyz";
  std::vector<std::size_t> plain;
  bool first = true;
  for (Simd level : platform::simdLevels()) {
    SCOPED_TRACE(levelName(level));
    platform::ScopedSimdForTesting use(level);
    std::mt19937 rng(5);
    std::size_t k = 0;
    for (std::size_t n = 0; n <= kMaxLength; ++n) {
      for (std::size_t align = 0; align < kAlignments; ++align) {
        const std::string text = randomText(rng, n, alphabet);
        const Placed p(text, align);
        const std::size_t got = offsetOf(checkedStringEnd(p.data(), p.data() + p.size()), p);
        if (got != npos) {
          ASSERT_EQ(got, plainStringEnd(text)) << "align " << align << ": \"" << text << "\"";
        }
        if (first) {
          plain.push_back(got);
        } else {
          ASSERT_EQ(got, plain[k]) << "align " << align << ", length " << n << ": \"" << text << "\"";
        }
        ++k;
      }
    }
    first = false;
  }
}

// The scanner's reading of a file: each line and its quote-colon pairs,
// found in the same pass as the line's end, with the lines starting at
// every offset of the reader's blocks.
TEST(VectorHelpers, LinesAndTheirPairsFromAFile) {
  testing::TempHome home;
  std::mt19937 rng(3);
  std::vector<std::string> lines;
  std::string file;
  for (std::size_t n = 0; n <= kMaxLength; ++n) {
    for (int copies = 0; copies < 3; ++copies) {
      lines.push_back(randomText(rng, n, "\":xy"));
      file += lines.back() + "\n";
    }
  }
  const std::string path = home.path() + "/lines.jsonl";
  testing::writeFile(path, file);
  for (Simd level : platform::simdLevels()) {
    SCOPED_TRACE(levelName(level));
    platform::ScopedSimdForTesting use(level);
    platform::InputFile f;
    ASSERT_FALSE(f.open(path));
    LineReader reader(f);
    std::string_view line;
    QuoteColons pairs;
    for (const std::string& want : lines) {
      ASSERT_TRUE(nextLine(reader, line, pairs));
      ASSERT_EQ(line, want);
      ASSERT_EQ(std::vector<std::uint32_t>(pairs.begin(), pairs.end()), plainPairs(want)) << want;
    }
    EXPECT_FALSE(nextLine(reader, line, pairs));
  }
}

// The levels on offer: plain always; on x86-64, SSE2 too, and AVX2 where
// the processor has it. Whatever the environment says, they can be used.
TEST(VectorHelpers, LevelsOnOffer) {
  const std::vector<Simd> levels = platform::simdLevels();
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.front(), Simd::Plain);
#if defined(KORVEL_SIMD_SSE2)
  ASSERT_GE(levels.size(), 2u);
  EXPECT_EQ(levels[1], Simd::SSE2);
#else
  EXPECT_EQ(levels.size(), 1u);
#endif
  for (Simd level : levels) {
    platform::ScopedSimdForTesting use(level);
    EXPECT_EQ(platform::simd(), level);
  }
}

}  // namespace
}  // namespace korvel::history
