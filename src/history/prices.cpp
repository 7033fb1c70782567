#include "history/prices.h"

namespace korvel::history {

Price priceOf(double input, double output, std::optional<double> cacheWrite5m, std::optional<double> cacheWrite1h,
              std::optional<double> cacheRead) {
  return {input, output, cacheWrite5m.value_or(input * 1.25), cacheWrite1h.value_or(input * 2),
          cacheRead.value_or(input * 0.1)};
}

PriceTable PriceTable::defaults() {
  // Anthropic's list prices per million tokens (input, output), as
  // published on kPricesTakenOn; the cache rates follow from the input rate.
  // A model named by none of these (a newer one) has no price until the
  // configuration gives it one.
  static const struct {
    const char* model;
    double input, output;
  } kTable[] = {
      {"claude-opus-4-6", 5, 25},     {"claude-opus-4-5", 5, 25},      {"claude-opus-4-1", 15, 75},
      {"claude-opus-4-20", 15, 75},   {"claude-3-opus", 15, 75},       {"claude-sonnet-4", 3, 15},
      {"claude-3-7-sonnet", 3, 15},   {"claude-3-5-sonnet", 3, 15},    {"claude-haiku-4-5", 1, 5},
      {"claude-3-5-haiku", 0.8, 4},   {"claude-3-haiku", 0.25, 1.25},
  };
  PriceTable t;
  for (const auto& e : kTable) t.set(e.model, priceOf(e.input, e.output));
  return t;
}

void PriceTable::set(std::string model, const Price& price) {
  for (PriceEntry& e : entries_) {
    if (e.model == model) {
      e.price = price;
      return;
    }
  }
  entries_.push_back({std::move(model), price});
}

const Price* PriceTable::find(std::string_view model) const {
  const PriceEntry* best = nullptr;
  for (const PriceEntry& e : entries_) {
    if (e.model.empty() || model.substr(0, e.model.size()) != e.model) continue;
    if (best == nullptr || e.model.size() > best->model.size()) best = &e;
  }
  return best == nullptr ? nullptr : &best->price;
}

double costOf(const TokenCounts& t, const Price& p) {
  return (static_cast<double>(t.input) * p.input + static_cast<double>(t.output) * p.output +
          static_cast<double>(t.cacheWrite5m) * p.cacheWrite5m + static_cast<double>(t.cacheWrite1h) * p.cacheWrite1h +
          static_cast<double>(t.cacheRead) * p.cacheRead) /
         1e6;
}

}  // namespace korvel::history
