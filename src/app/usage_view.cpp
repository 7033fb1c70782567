/*
 * Turns the token buckets of sessions into priced totals, and those totals into text rows for a
 * column of given width. A UsageSum takes sessions through add, filling one running UsageTotals
 * that finish sorts and hands over, so every add has to come before finish. The row builders then
 * read the totals without changing them, shortening figures and cutting rows to the width. A model
 * without a price still counts its tokens but adds no cost, and a flag carries that through to the
 * cost text.
 */
#include "app/usage_view.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "app/layout.h"
#include "platform/clock.h"
#include "tui/width.h"

namespace korvel::app {
namespace {

// Rounds towards negative infinity, where plain division rounds towards zero: -1 / 86400 is 0, but
// this gives -1, so times before 1970 land on the right day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string fitRow(const std::string& s, int width) {
  return tui::stringWidth(s) <= width ? s : truncateByWidth(s, std::max(0, width));
}

}  // namespace

// With no days asked for, daily stays empty and add skips the day arithmetic. The price table is
// held by reference and must outlive the sum.
UsageSum::UsageSum(const history::PriceTable& prices, std::int64_t nowSec, int days)
    : prices_(prices), days_(std::max(0, days)) {
  if (days_ > 0) {
    lastDay_ = localDay(nowSec);
    t_.daily.assign(static_cast<std::size_t>(days_), 0.0);
  }
}

// Shifts by the local offset before dividing: 82800 (23:00 UTC) at an offset of 7200 gives 90000,
// which is day 1 and not day 0.
std::int64_t UsageSum::localDay(std::int64_t unixSec) {
  const platform::CivilTime c = platform::localTime(unixSec);
  return floorDiv(unixSec + c.offsetSeconds, 86400);
}

const history::Price* UsageSum::priceOf(const std::string& model) {
  const auto it = priceCache_.find(model);
  if (it != priceCache_.end()) return it->second;
  const history::Price* p = model.empty() ? nullptr : prices_.find(model);
  // A null result is cached too, so a model without a price is looked up only once.
  priceCache_.emplace(model, p);
  return p;
}

void UsageSum::add(const history::Session& s) {
  if (s.Usage) add(*s.Usage, s.LastActivity().sec);
}

void UsageSum::add(const history::SessionUsage& u, std::int64_t fallbackSec) {
  ++t_.sessions;
  t_.uncounted = t_.uncounted || u.uncounted;
  t_.subagents += u.subagents;
  for (const history::UsageBucket& b : u.buckets) {
    t_.tokens += b.tokens;
    const history::Price* p = priceOf(b.model);
    const double cost = p ? history::costOf(b.tokens, *p) : 0.0;
    if (p) {
      t_.cost += cost;
    } else if (!b.tokens.empty()) {
      t_.unpriced = true;
    }
    // The index maps a model to its position in models, which stays valid as the vector grows; the
    // reference below is taken only after the push_back that could move the elements.
    auto [mi, added] = modelIndex_.try_emplace(b.model, t_.models.size());
    if (added) t_.models.push_back({b.model, {}, 0.0, p != nullptr});
    ModelUsage& mu = t_.models[mi->second];
    mu.tokens += b.tokens;
    mu.cost += cost;
    if (days_ == 0 || !p) continue;
    std::int64_t day = 0;
    if (b.hour == history::kNoHour) {
      day = localDay(fallbackSec);
    } else {
      // Buckets of many sessions share hours, so the local-time conversion is done once for each
      // distinct hour.
      const auto [di, fresh] = dayOfHour_.try_emplace(b.hour, 0);
      if (fresh) di->second = localDay(b.hour * 3600);
      day = di->second;
    }
    // With 30 days ending on day 20000, day 19971 is index 0 and day 20000 is index 29. Usage
    // outside that range stays in the totals and is only left out of daily.
    const std::int64_t index = day - (lastDay_ - days_ + 1);
    if (index >= 0 && index < days_) t_.daily[static_cast<std::size_t>(index)] += cost;
  }
}

// Moves the totals out and reorders models, which leaves the positions in modelIndex_ stale, so
// the sum is not to be used afterwards. Models without a price have cost 0 and are ordered by
// tokens.
UsageTotals UsageSum::finish() {
  std::stable_sort(t_.models.begin(), t_.models.end(), [](const ModelUsage& a, const ModelUsage& b) {
    if (a.cost != b.cost) return a.cost > b.cost;
    return a.tokens.total() > b.tokens.total();
  });
  return std::move(t_);
}

std::string groupedCount(std::int64_t n) {
  const bool negative = n < 0;
  std::string digits = std::to_string(negative ? -(n + 1) + 1 : n);
  std::string out;
  // The first group takes the odd digits, or three when the length divides evenly, so no comma
  // leads: 42426570 splits into 42, 426 and 570.
  const std::size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out.append(digits, 0, lead);
  for (std::size_t i = lead; i < digits.size(); i += 3) {
    out += ',';
    out.append(digits, i, 3);
  }
  return negative ? "-" + out : out;
}

std::string shortCount(std::int64_t n) {
  const double v = static_cast<double>(n);
  if (std::llabs(n) < 1000) return std::to_string(n);
  static const struct {
    double unit;
    const char* suffix;
  } kUnits[] = {{1e9, "G"}, {1e6, "M"}, {1e3, "k"}};
  for (const auto& u : kUnits) {
    // The unit changes slightly early so that rounding cannot show "1000k": 999,600 becomes
    // "1.0M", while 999,400 stays "999k".
    if (std::fabs(v) >= u.unit * 0.9995) {
      const double x = v / u.unit;
      return std::fabs(x) >= 99.95 ? fmt::format("{:.0f}{}", x, u.suffix) : fmt::format("{:.1f}{}", x, u.suffix);
    }
  }
  return std::to_string(n);
}

std::string countText(std::int64_t n, int width) {
  std::string grouped = groupedCount(n);
  return static_cast<int>(grouped.size()) <= width ? grouped : shortCount(n);
}

std::string dollarText(double usd) {
  if (usd <= 0) return "$0.00";
  if (usd < 0.005) return "<$0.01";
  // Rounding to whole cents before splitting lets the carry reach the dollars: 1.999 becomes 200
  // cents, shown as "$2.00".
  const auto cents = static_cast<std::int64_t>(std::llround(usd * 100));
  return fmt::format("${}.{:02}", groupedCount(cents / 100), cents % 100);
}

std::string costText(const UsageTotals& t) {
  const bool anyPriced = std::any_of(t.models.begin(), t.models.end(),
                                     [](const ModelUsage& m) { return m.priced && !m.tokens.empty(); });
  // Without priced tokens, "?" appears only if some unpriced tokens exist; an empty sum shows a
  // zero cost.
  if (!anyPriced) return t.unpriced ? "?" : "≈" + dollarText(0);
  return "≈" + dollarText(t.cost) + (t.unpriced ? " + ?" : "");
}

std::vector<std::string> usageRows(const UsageTotals& t, int width) {
  constexpr int kLabel = 14;  // "  cache write "
  const int room = std::max(1, width - kLabel);
  std::vector<std::string> out;
  const std::pair<const char*, std::int64_t> kinds[] = {{"input", t.tokens.input},
                                                          {"output", t.tokens.output},
                                                          {"cache write", t.tokens.cacheWrite()},
                                                          {"cache read", t.tokens.cacheRead}};
  for (const auto& [label, n] : kinds) {
    std::string row = fmt::format("  {:<11} {}", label, countText(n, room));
    if (std::string_view(label) == "cache write" && t.tokens.cacheWrite1h > 0) {
      // The 1-hour writes, billed at their own rate, where they fit.
      const std::string oneHour = " (1h " + shortCount(t.tokens.cacheWrite1h) + ")";
      if (tui::stringWidth(row) + tui::stringWidth(oneHour) <= width) row += oneHour;
    }
    out.push_back(fitRow(row, width));
  }
  out.push_back(fitRow(fmt::format("  {:<11} {} API-equivalent", "est. cost", costText(t)), width));
  if (t.subagents.total() > 0) {
    // The 7 cells taken from the room are those of " tokens".
    out.push_back(
        fitRow(fmt::format("  {:<11} {} tokens", "sub-agents", countText(t.subagents.total(), room - 7)), width));
  }
  if (t.uncounted) out.push_back(fitRow("  some records could not be counted", width));
  return out;
}

std::vector<std::string> modelRows(const UsageTotals& t, int width, std::size_t count) {
  std::vector<std::string> out;
  // The limit is checked against the rows written, so models skipped for having no tokens do not
  // use it up.
  for (std::size_t i = 0; i < t.models.size() && out.size() < count; ++i) {
    const ModelUsage& m = t.models[i];
    if (m.tokens.empty()) continue;
    const std::string cost = m.priced ? "≈" + dollarText(m.cost) : "cost ?";
    const std::string figures = shortCount(m.tokens.total()) + " " + cost;
    const int nameW = std::max(4, width - 4 - tui::stringWidth(figures));
    const std::string name = tui::printable(m.model.empty() ? std::string("(no model)") : m.model);
    out.push_back(fitRow(fmt::format("  {} {}", padRightByWidth(truncateByWidth(name, nameW), nameW), figures),
                         width));
  }
  return out;
}

std::vector<std::string> costChart(const std::vector<double>& daily, int width, int height) {
  static const char* const kBlocks[] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  height = std::max(1, height);
  double top = 0;
  for (double d : daily) top = std::max(top, d);
  const std::string peak = " " + dollarText(top);
  const int columns =
      std::max(0, std::min(static_cast<int>(daily.size()), width - 2 - tui::stringWidth(peak)));
  // columns is at most daily.size(), so this cannot wrap; it skips the oldest days when the width
  // is short.
  const std::size_t first = daily.size() - static_cast<std::size_t>(columns);
  std::vector<std::string> out;
  for (int row = 0; row < height; ++row) {
    // Eighths of a row filled below this row's top, for each day.
    std::string line = "  ";
    for (std::size_t d = first; d < daily.size(); ++d) {
      int eighths = top > 0 ? static_cast<int>(std::lround(daily[d] / top * height * 8)) : 0;
      if (daily[d] > 0 && eighths == 0) eighths = 1;  // a day with any cost shows
      // Takes away the eighths held by the rows below. At height 4, a day at half the peak has 16
      // eighths: the bottom two rows are full and the top two blank.
      const int level = std::clamp(eighths - (height - 1 - row) * 8, 0, 8);
      line += kBlocks[level];
    }
    if (row == 0) line += peak;
    out.push_back(std::move(line));
  }
  return out;
}

UsageTotals sessionTotals(const history::Session& s, const std::vector<history::ProjectPtr>& projects,
                          const history::PriceTable& prices) {
  UsageSum sum(prices);
  sum.add(s);
  for (const auto& p : projects) {
    for (const auto& other : p->Sessions) {
      if (other->Usage && !other->Usage->partOf.empty() && other->Usage->partOf == s.ID) {
        // This sum keeps no days, so the fallback time of 0 is not read.
        sum.add(*other->Usage, 0);
      }
    }
  }
  UsageTotals t = sum.finish();
  // Parts listed on their own still belong to this session's count: the
  // sub-agents' share takes them in.
  for (const auto& p : projects) {
    for (const auto& other : p->Sessions) {
      if (other->Usage && other->Usage->partOf == s.ID && other.get() != &s) {
        t.subagents += other->Usage->total();
      }
    }
  }
  // Each add above raised the count, but the parts belong to this one session.
  t.sessions = s.Usage ? 1 : 0;
  return t;
}

}  // namespace korvel::app
