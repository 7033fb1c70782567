#pragma once
// What tokens would cost at the API's list prices: US dollars per million
// tokens by model, a table shipped with korvel (kPricesTakenOn says when its
// figures were taken from Anthropic's published prices) that the
// configuration's `prices:` can add to or replace. A subscription is billed
// otherwise: every figure made from it is an API-equivalent estimate.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/usage.h"

namespace korvel::history {

inline constexpr const char* kPricesTakenOn = "2026-02-05";

// US dollars per million tokens.
struct Price {
  double input = 0;
  double output = 0;
  double cacheWrite5m = 0;
  double cacheWrite1h = 0;
  double cacheRead = 0;
  friend bool operator==(const Price&, const Price&) = default;
};

// A price from the input and output rates, the cache rates from the input
// one where not given: a 5-minute cache write 1.25x, a 1-hour one 2x, a
// cache read 0.1x.
Price priceOf(double input, double output, std::optional<double> cacheWrite5m = std::nullopt,
              std::optional<double> cacheWrite1h = std::nullopt, std::optional<double> cacheRead = std::nullopt);

struct PriceEntry {
  std::string model;  // a model name, or the start of names (a prefix)
  Price price;
};

class PriceTable {
 public:
  // The shipped table.
  static PriceTable defaults();
  // Adds an entry; one for the same name replaces the one there.
  void set(std::string model, const Price& price);
  // The entry whose name is the longest start of `model`; none for a model
  // no entry names.
  const Price* find(std::string_view model) const;
  const std::vector<PriceEntry>& entries() const { return entries_; }

 private:
  std::vector<PriceEntry> entries_;
};

// What `t` costs at `p`, in US dollars.
double costOf(const TokenCounts& t, const Price& p);

}  // namespace korvel::history
