// What sessions cost as the history tab shows it: the price table with and
// without the configuration's prices, the figures at a width, the detail of
// a session and of a directory row (under a filter), and the chart.
#include "app/usage_view.h"

#include <gtest/gtest.h>

#include "app/navigation.h"
#include "app/render.h"
#include "model_fixture.h"
#include "platform/clock.h"
#include "view_fixture.h"

namespace korvel::app {
namespace {

using history::TokenCounts;
using testing::makeProject;
using testing::SessionDraft;
using testing::TestCatalogue;
using viewtest::stripAll;

// Tests write a bucket as {hour, model, {input, output, 5-minute cache writes, 1-hour cache
// writes, cache reads}}; that order is what the expected costs rest on. partOf is left at its
// default, so a test that needs a sub-agent's own record fills in a SessionUsage by hand.
std::shared_ptr<const history::SessionUsage> usage(std::vector<history::UsageBucket> buckets,
                                                   TokenCounts subagents = {}, bool uncounted = false) {
  history::SessionUsage u;
  u.buckets = std::move(buckets);
  u.subagents = subagents;
  u.uncounted = uncounted;
  return std::make_shared<const history::SessionUsage>(std::move(u));
}

// Whole hours since the Unix epoch, the unit of a bucket's first field. The detail's chart covers
// the last 30 days, so buckets are placed relative to the present instead of at fixed dates.
std::int64_t nowHour() {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
  platform::nowUnix(sec, nsec);
  return sec / 3600;
}

// Matches any part of a line, so an expectation can leave out padding and whatever else shares the
// row.
bool contains(const std::vector<std::string>& lines, const std::string& want) {
  for (const auto& l : lines) {
    if (l.find(want) != std::string::npos) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The longest matching name has to win: claude-opus-4-5-20251101 costs 5 and 25, while
// claude-opus-4-20250514 costs 15 and 75. A model without a price gives null even when its
// relatives have one, as claude-opus-4-7 does, so its cost shows as unknown and not at another
// model's rate.
TEST(UsagePrices, TheShippedTableByLongestNameAndTheCacheRates) {
  const history::PriceTable t = history::PriceTable::defaults();
  struct Case {
    const char* model;
    double input, output;  // 0, 0: no price
  } cases[] = {
      {"claude-opus-4-5-20251101", 5, 25},  {"claude-opus-4-20250514", 15, 75}, {"claude-opus-4-1-20250805", 15, 75},
      {"claude-sonnet-4-5-20250929", 3, 15}, {"claude-sonnet-4-20250514", 3, 15}, {"claude-haiku-4-5", 1, 5},
      {"claude-opus-4-7", 0, 0},            {"sonnet", 0, 0},                    {"", 0, 0},
  };
  for (const Case& c : cases) {
    const history::Price* p = t.find(c.model);
    // An input price of 0 marks the rows that expect null; they must leave the loop before the
    // checks that dereference p.
    if (c.input == 0) {
      EXPECT_EQ(p, nullptr) << c.model;
      continue;
    }
    ASSERT_NE(p, nullptr) << c.model;
    // The three cache rates follow from the input price. At an input of 5 they are 6.25 for
    // 5-minute writes, 10 for 1-hour writes and 0.5 for reads.
    EXPECT_EQ(*p, (history::Price{c.input, c.output, c.input * 1.25, c.input * 2, c.input * 0.1})) << c.model;
  }
  // A million tokens of each kind at opus 4.5's rates: 5 + 25 + 6.25 + 10 + 0.5.
  EXPECT_DOUBLE_EQ(history::costOf({1000000, 1000000, 1000000, 1000000, 1000000}, *t.find("claude-opus-4-5")),
                   46.75);
}

TEST(UsagePrices, TheConfigurationAddsAndReplacesPrices) {
  // Each entry gives a name, input and output, then the three cache rates; a rate left as nullopt
  // is derived from the entry's own input price.
  const history::PriceTable t = pricesOf({
      {"claude-opus-4-7", 5, 25, std::nullopt, std::nullopt, std::nullopt},  // a model the table lacks
      {"claude-sonnet-4", 4, 16, 5, 9, 0.5},                                 // replaces the shipped one
      {"claude-sonnet-4-5-2025", 6, 30, std::nullopt, std::nullopt, 1},      // longer than the shipped name
  });
  ASSERT_NE(t.find("claude-opus-4-7"), nullptr);
  EXPECT_EQ(*t.find("claude-opus-4-7"), (history::Price{5, 25, 6.25, 10, 0.5}));
  EXPECT_EQ(*t.find("claude-sonnet-4-20250514"), (history::Price{4, 16, 5, 9, 0.5}));
  // The configured name is a longer match for this model than the shipped one. Its write rates
  // derive from 6 (7.5 and 12), but the read rate stays at the given 1 and is not replaced by 0.6.
  EXPECT_EQ(*t.find("claude-sonnet-4-5-20250929"), (history::Price{6, 30, 7.5, 12, 1}));
  EXPECT_EQ(*t.find("claude-opus-4-5"), (history::Price{5, 25, 6.25, 10, 0.5}));  // untouched
}

// The width decides the form: 12,345 needs six cells, so at five it becomes 12.3k. 999999 moves up
// to 1.0M, since rounding it in thousands would give 1000k. A cost above zero but under a cent
// reads <$0.01, so it can't be taken for free.
TEST(UsageFigures, NumbersGroupedWhereTheyFitElseShort) {
  struct Case {
    std::int64_t n;
    int width;
    const char* want;
  } cases[] = {
      {0, 10, "0"},           {999, 3, "999"},          {1000, 5, "1,000"},       {1000, 4, "1.0k"},
      {12345, 6, "12,345"},   {12345, 5, "12.3k"},      {42426570, 10, "42,426,570"}, {42426570, 9, "42.4M"},
      {4500000, 5, "4.5M"},   {999999, 5, "1.0M"},      {150000, 5, "150k"},      {2500000000, 8, "2.5G"},
  };
  for (const Case& c : cases) EXPECT_EQ(countText(c.n, c.width), c.want) << c.n << " in " << c.width;
  EXPECT_EQ(dollarText(0), "$0.00");
  EXPECT_EQ(dollarText(0.004), "<$0.01");
  EXPECT_EQ(dollarText(1234.567), "$1,234.57");
}

TEST(UsageFigures, CostOfPricedUnpricedAndMixedSums) {
  const history::PriceTable prices = history::PriceTable::defaults();
  // Every call starts a new UsageSum, so no case carries tokens over from the one before.
  auto total = [&](std::vector<history::UsageBucket> b) {
    UsageSum sum(prices);
    sum.add(*usage(std::move(b)), 0);
    return sum.finish();
  };
  const UsageTotals priced = total({{1, "claude-haiku-4-5", {1000000, 0, 0, 0, 0}}});
  EXPECT_EQ(costText(priced), "≈$1.00");
  const UsageTotals unknown = total({{1, "claude-opus-4-7", {1000, 10, 0, 0, 0}}});
  EXPECT_EQ(costText(unknown), "?");
  EXPECT_TRUE(contains(modelRows(unknown, 40, 3), "cost ?"));
  const UsageTotals mixed =
      total({{1, "claude-opus-4-7", {1000, 10, 0, 0, 0}}, {1, "claude-haiku-4-5", {0, 1000000, 0, 0, 0}}});
  // Only the haiku output is priced, 1M at 5. The "+ ?" tells the reader that the figure leaves
  // out tokens of a model without a price.
  EXPECT_EQ(costText(mixed), "≈$5.00 + ?");
  // The dearest model first.
  EXPECT_NE(modelRows(mixed, 40, 3).at(0).find("claude-haiku-4-5"), std::string::npos);
  // The cache writes at their own rates: 1M 5-minute and 1M 1-hour at sonnet's.
  EXPECT_EQ(costText(total({{1, "claude-sonnet-4", {0, 0, 1000000, 1000000, 0}}})), "≈$9.75");
}

TEST(UsageFigures, TheChartHasAColumnADayAndTheHighestDayBeside) {
  std::vector<double> daily(30, 0.0);
  daily[29] = 8;   // today: the full height
  daily[28] = 4;   // half
  daily[0] = 0.01;  // little, still shown
  const auto rows = costChart(daily, 60, 2);
  ASSERT_EQ(rows.size(), 2u);
  // Two rows of eighth blocks give 16 steps. Today's 8 fills both cells, while yesterday's 4 takes
  // 8 steps and so leaves its upper cell blank.
  EXPECT_EQ(rows[0], "  " + std::string(28, ' ') + " █ $8.00");
  // Day 0 comes to far less than one step (0.01 / 8 * 16 = 0.02) but still gets the lowest block.
  EXPECT_EQ(rows[1], "  ▁" + std::string(27, ' ') + "██");
  // Too narrow for all the days: the latest ones.
  const auto narrow = costChart(daily, 12, 1);
  // The 12 cells are 2 of indent, 4 days, 1 blank and 5 for "$8.00". With a single row, half the
  // height is ▄.
  EXPECT_EQ(narrow[0], "    ▄█ $8.00");  // four days fit beside the figure
}

// Three sessions in two projects, with usage on three different days and one model that has no
// price. The zone, catalogue and temporary home are declared before the model, so they are in
// place when the constructor body calls NewModel and outlive the model on destruction.
class UsageDetail : public ::testing::Test {
 protected:
  UsageDetail() : zone_("UTC") {
    m = NewModel();
    m.width = 120;
    m.height = 40;
    m.history.Loaded = true;
    // An empty set means the favourites are loaded and there are none; an unset optional would
    // mean not loaded yet.
    m.history.Favorites.emplace();
    m.history.Projects = {
        makeProject("/w/alpha", {SessionDraft("a1").first("parser fix"), SessionDraft("a2").first("docs")}),
        makeProject("/w/beta", {SessionDraft("b1").first("parser speed")}),
    };
    // Read once, so that the buckets lie exactly 24 and 48 hours apart and fall on three separate
    // UTC days.
    const std::int64_t h = nowHour();
    auto& a = m.history.Projects[0]->Sessions;
    auto& b = m.history.Projects[1]->Sessions;
    a[0]->Usage = usage({{h, "claude-haiku-4-5", {1000000, 0, 0, 0, 0}}}, {0, 0, 0, 0, 0});
    a[1]->Usage = usage({{h - 24, "claude-opus-4-5", {0, 1000000, 0, 0, 0}}});
    b[0]->Usage = usage({{h - 48, "claude-sonnet-4-5", {0, 0, 0, 2000000, 1234}}, {h, "claude-opus-4-7", {5, 5, 0, 0, 0}}},
                        {0, 7, 0, 0, 0}, true);
    m.history.FocusPanel = HistoryFocus::Dirs;
    m.history.DirCursor = 0;
  }
  std::vector<std::string> detail(int w = 50) { return stripAll(detailColumnLines(m, w, 36)); }
  // Types the query through Update as a user would, one byte per key, so it suits ASCII queries
  // only. No Enter is sent: the filter already applies while it is being typed.
  void filter(const std::string& query) {
    m.Update(tui::KeyMsg{"/"});
    for (char c : query) m.Update(tui::KeyMsg{std::string(1, c)});
  }

  viewtest::Zone zone_;
  TestCatalogue catalogue_;
  testing::TempHome home_;
  Model m;
};

TEST_F(UsageDetail, TheAllRowSumsEverySessionWithModelsAndChart) {
  const auto lines = detail();
  const std::string text = joined(lines);
  EXPECT_TRUE(contains(lines, " 全部 · 3 sessions")) << text;
  EXPECT_TRUE(contains(lines, "  input       1,000,005")) << text;
  // 1,000,000 from a2 and 5 from b1. The 7 sub-agent tokens of b1 have a row of their own and are
  // not added here.
  EXPECT_TRUE(contains(lines, "  output      1,000,005")) << text;
  EXPECT_TRUE(contains(lines, "  cache write 2,000,000 (1h 2.0M)")) << text;
  EXPECT_TRUE(contains(lines, "  cache read  1,234")) << text;
  // 1 (haiku input) + 25 (opus 4.5 output) + 12 (sonnet 1-hour writes) + a
  // little of cache reads; opus 4.7 has no price.
  EXPECT_TRUE(contains(lines, "  est. cost   ≈$38.00 + ? API-equivalent")) << text;
  EXPECT_TRUE(contains(lines, "  sub-agents  7 tokens")) << text;
  EXPECT_TRUE(contains(lines, "  some records could not be counted")) << text;
  EXPECT_TRUE(contains(lines, " cost a day, last 30 days")) << text;
  EXPECT_TRUE(contains(lines, "claude-opus-4-5")) << text;
  // Three days with a cost: the last three columns, opus 4.5's day highest.
  EXPECT_TRUE(contains(lines, "█  $25.00")) << text;
}

TEST_F(UsageDetail, AProjectRowAndTheFilterNarrowTheSum) {
  // Three fixed rows (all, recent, favourites) come first, so project i is at row i + 3.
  m.history.DirCursor = 4;  // /w/beta
  auto lines = detail();
  EXPECT_TRUE(contains(lines, " beta · 1 session")) << joined(lines);
  EXPECT_TRUE(contains(lines, "  output      5")) << joined(lines);

  // "/parser": a1 and b1 pass, a2 does not.
  filter("parser");
  m.history.DirCursor = 0;
  lines = detail();
  EXPECT_TRUE(contains(lines, " 全部 · 2 sessions")) << joined(lines);
  EXPECT_TRUE(contains(lines, "  matching /parser")) << joined(lines);
  EXPECT_TRUE(contains(lines, "  input       1,000,005")) << joined(lines);
  EXPECT_TRUE(contains(lines, "  output      5")) << joined(lines);
  // 1 for a1's haiku input and 12 for b1's 1-hour writes; a2's 25 drops out with the filter. The
  // "?" stays because b1 also used opus 4.7.
  EXPECT_TRUE(contains(lines, "  est. cost   ≈$13.00 + ? API-equivalent")) << joined(lines);
}

TEST_F(UsageDetail, ASessionShowsItsOwnAndItsFlatSubagentsUsage) {
  // A flat sub-agent file listed beside a1, naming it.
  auto agent = testing::makeSession(SessionDraft("agent-1"));
  history::SessionUsage part;
  part.buckets = {{nowHour(), "claude-haiku-4-5", {0, 200, 0, 0, 0}}};
  part.partOf = "a1";
  agent->Usage = std::make_shared<const history::SessionUsage>(part);
  // Appended last, so a1 and a2 keep positions 0 and 1 and the sub-agent is at 2.
  m.history.Projects[0]->Sessions.push_back(agent);
  m.history.FocusPanel = HistoryFocus::Sessions;
  m.history.DirCursor = 3;  // /w/alpha
  m.history.SessCursor = 0;
  auto lines = detail();
  EXPECT_TRUE(contains(lines, "  input       1,000,000")) << joined(lines);
  // a1 has no output of its own; all 200 tokens come from the agent whose partOf names it. They
  // add 200 * 5 / 1M = $0.001, which the rounded cost below doesn't show.
  EXPECT_TRUE(contains(lines, "  output      200")) << joined(lines);
  EXPECT_TRUE(contains(lines, "  sub-agents  200 tokens")) << joined(lines);
  EXPECT_TRUE(contains(lines, "  est. cost   ≈$1.00 API-equivalent")) << joined(lines);

  m.history.SessCursor = 2;  // the sub-agent itself
  lines = detail();
  EXPECT_TRUE(contains(lines, "  a sub-agent of a1, counted there too")) << joined(lines);

  // A session not counted yet shows no token rows.
  m.history.Projects[0]->Sessions[1]->Usage.reset();
  m.history.SessCursor = 1;
  EXPECT_FALSE(contains(detail(), "est. cost"));
}

}  // namespace
}  // namespace korvel::app
