// The `prices` key of the configuration file: its entries, and the values
// that make the file invalid.
#include <gtest/gtest.h>

#include "config/config.h"

namespace korvel::config {
namespace {

// The first entry uses the flow form with just the two required rates, the second the block form
// with the cache rates too.
TEST(PriceSettings, EntriesInFileOrderWithTheRatesGiven) {
  Config cfg;
  ASSERT_FALSE(parseConfig("prices:\n"
                           "  claude-opus-4-7: {input: 5, output: 25}\n"
                           "  claude-sonnet-4:\n"
                           "    input: 3.5\n"
                           "    output: 16\n"
                           "    cache_write: 4\n"
                           "    cache_write_1h: 7\n"
                           "    cache_read: 0.35\n",
                           cfg));
  // Stops the test here on a wrong count, since the lines below index entries 0 and 1.
  ASSERT_EQ(cfg.Prices.size(), 2u);
  EXPECT_EQ(cfg.Prices[0].Model, "claude-opus-4-7");
  EXPECT_EQ(cfg.Prices[0].Input, 5);
  EXPECT_EQ(cfg.Prices[0].Output, 25);
  // No cache rate is written for this model, so the three must test false; parsing does not fill
  // them in from the input rate of 5.
  EXPECT_FALSE(cfg.Prices[0].CacheWrite || cfg.Prices[0].CacheWrite1h || cfg.Prices[0].CacheRead);
  EXPECT_EQ(cfg.Prices[1].Model, "claude-sonnet-4");
  EXPECT_EQ(cfg.Prices[1].Input, 3.5);
  EXPECT_EQ(cfg.Prices[1].CacheWrite, 4);
  EXPECT_EQ(cfg.Prices[1].CacheWrite1h, 7);
  EXPECT_EQ(cfg.Prices[1].CacheRead, 0.35);

  // cfg still holds the two entries from above, so these passes also show that parseConfig drops
  // earlier prices when the key is absent, null or an empty mapping.
  for (const char* none : {"", "prices:\n", "prices: {}\n"}) {
    ASSERT_FALSE(parseConfig(none, cfg)) << none;
    EXPECT_TRUE(cfg.Prices.empty()) << none;
  }
}

TEST(PriceSettings, WrongValuesMakeTheFileInvalid) {
  // Positions count from 1 and point at the offending value: in "  m: {input: five" the brace is
  // column 6 and "five" starts at 14. A missing rate is reported at the entry's brace, an unknown
  // key at the key itself (cache, column 28).
  const std::pair<const char*, const char*> cases[] = {
      {"prices: [1]\n", "line 1, column 9: prices must be a mapping"},
      {"prices:\n  m: 5\n", "line 2, column 6: the price of m must be a mapping (input, output, ...)"},
      {"prices:\n  m: {input: 5}\n", "line 2, column 6: the price of m needs output"},
      {"prices:\n  m: {input: five, output: 1}\n",
       "line 2, column 14: input must be a price in US dollars per million tokens (a number, at least 0)"},
      {"prices:\n  m: {input: -1, output: 1}\n",
       "line 2, column 14: input must be a price in US dollars per million tokens (a number, at least 0)"},
      {"prices:\n  m: {input: 1, output: 1, cache: 2}\n",
       "line 2, column 28: a price has input, output, cache_write, cache_write_1h and cache_read, not cache"},
  };
  for (const auto& [yaml, want] : cases) {
    SCOPED_TRACE(yaml);
    Config cfg;
    const Error err = parseConfig(yaml, cfg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), want);
  }
}

}  // namespace
}  // namespace korvel::config
