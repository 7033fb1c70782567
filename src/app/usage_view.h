#pragma once
// Tokens and their API-equivalent cost as korvel shows them: the sums over
// sessions (a session's own, a directory row's, `korvel usage`'s), the
// figures at a given width and the chart of the last days' cost.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "history/prices.h"
#include "history/session.h"
#include "history/usage.h"

namespace korvel::app {

// The days the directory rows' chart shows.
inline constexpr int kChartDays = 30;

// One model's part of a sum.
struct ModelUsage {
  std::string model;  // as the records name it; empty when they name none
  history::TokenCounts tokens;
  double cost = 0;
  bool priced = false;
};

struct UsageTotals {
  history::TokenCounts tokens;
  history::TokenCounts subagents;  // of `tokens`, the sub-agents'
  double cost = 0;                 // of the tokens whose model has a price
  bool unpriced = false;           // some tokens are of a model without a price
  bool uncounted = false;          // some records could not be counted
  std::int64_t sessions = 0;       // sessions whose usage is known
  std::vector<ModelUsage> models;  // the dearest first (then the most tokens)
  // The cost of each of the last days (local time), the oldest first and
  // today last; empty when no days were asked for.
  std::vector<double> daily;
};

// Sums sessions' usage at the given prices.
class UsageSum {
 public:
  // `days` days up to the local day of `nowSec` are kept in `daily`.
  UsageSum(const history::PriceTable& prices, std::int64_t nowSec = 0, int days = 0);
  // A session's own usage (a flat sub-agent file listed on its own counts
  // here, where it is listed); a reply with no time counts on the day of
  // the session's last activity.
  void add(const history::Session& s);
  void add(const history::SessionUsage& u, std::int64_t fallbackSec);
  UsageTotals finish();

  // The local day of a Unix time, as a day count (days since 1970-01-01 in
  // the local calendar).
  static std::int64_t localDay(std::int64_t unixSec);

 private:
  const history::Price* priceOf(const std::string& model);

  const history::PriceTable& prices_;
  std::int64_t lastDay_ = 0;
  int days_ = 0;
  UsageTotals t_;
  std::unordered_map<std::string, std::size_t> modelIndex_;
  std::unordered_map<std::string, const history::Price*> priceCache_;
  std::unordered_map<std::int64_t, std::int64_t> dayOfHour_;
};

// A whole number with its thousands grouped ("42,426,570").
std::string groupedCount(std::int64_t n);
// The same shortened: 999, 12.3k, 4.5M, 1.2G.
std::string shortCount(std::int64_t n);
// groupedCount where it fits in `width` cells, else shortCount.
std::string countText(std::int64_t n, int width);
// Dollars: "$1,234.56"; under a cent "<$0.01"; "$0.00" for nothing.
std::string dollarText(double usd);
// The estimated cost of a sum as shown: "≈$12.34", "≈$12.34 + ?" where some
// tokens have no price, "?" where none has.
std::string costText(const UsageTotals& t);

// The rows of the token kinds and the estimated cost ("  input       8,553"),
// each at most `width` cells; then a note where records could not be
// counted, and the sub-agents' share.
std::vector<std::string> usageRows(const UsageTotals& t, int width);

// Up to `count` rows of the models, the dearest first.
std::vector<std::string> modelRows(const UsageTotals& t, int width, std::size_t count);

// The daily cost as a bar chart of `height` rows of block characters, one
// column a day (the latest days where the width holds fewer than all),
// the highest day's cost beside the top row.
std::vector<std::string> costChart(const std::vector<double>& daily, int width, int height);

// The usage of session `s` with the flat sub-agent files listed beside it
// that name it (see SessionUsage::partOf), at the given prices.
UsageTotals sessionTotals(const history::Session& s, const std::vector<history::ProjectPtr>& projects,
                          const history::PriceTable& prices);

}  // namespace korvel::app
