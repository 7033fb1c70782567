/*
 * Adds up the token usage of listed sessions and prints it as a table or as JSON, one row per day,
 * project or session plus a total. runUsageCommand parses the arguments, scans the store, lets an
 * index refresh fill in each session's usage, then passes the projects to usageReport. That feeds
 * sessions with usage into a Report, which splits them into hourly buckets, prices each bucket and
 * adds it both to its row and to the total. Rows and lookups hold pointers and views into the
 * sessions and the price table, so both must outlive the report. Progress goes to stderr, which
 * leaves stdout to the report alone.
 */
#include "app/usage_report.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/model.h"
#include "app/usage_view.h"
#include "history/scan.h"
#include "history/search.h"
#include "history/search_index.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tui/width.h"
#include "workspace/workspace.h"

namespace korvel::app {
namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  namespace c = std::chrono;
  // A day past the end of its month runs on into the next one: 2023-02-30 gives the number of
  // 2023-03-02. parseUsageArgs relies on this to detect such dates. The month itself must be 1 to
  // 12.
  return c::sys_days(c::year(static_cast<int>(y)) / c::month(m) / c::day(d)).time_since_epoch().count();
}

// The zero padding makes text order equal date order for four-digit years, so the day rows come
// out of the map in date order.
std::string dayText(std::int64_t z) {
  namespace c = std::chrono;
  const c::year_month_day ymd{c::sys_days(c::days(z))};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// One line of the report, also used for the total. When `unpriced` is set, `cost` covers just the
// tokens that had a price; `uncounted` is taken over from the whole usage of a session, not from a
// single bucket.
struct Row {
  std::string key;
  std::string project;  // by session: its directory
  std::string title;    // by session
  history::TokenCounts tokens;
  double cost = 0;
  bool unpriced = false;
  bool uncounted = false;
  std::unordered_set<const history::Session*> sessions;
  const history::Session* last = nullptr;  // the latest of `sessions`
};

class Report {
 public:
  // Both arguments are kept by reference and must live as long as the report.
  Report(const history::PriceTable& prices, const UsageOptions& o) : prices_(prices), o_(o) {}

  // The usage `u` of one listed session, counted for `shown` (itself, or the
  // session it is a sub-agent of) in `project`; a reply with no time counts
  // on `fallbackDay`.
  void add(const history::Session& shown, const history::SessionUsage& u, std::int64_t fallbackDay,
           const std::string& project) {
    Row* own = nullptr;  // by project or session: the one row all of `u` goes to
    for (const history::UsageBucket& b : u.buckets) {
      std::int64_t day = fallbackDay;
      if (b.hour != history::kNoHour) {
        auto [it, fresh] = dayOfHour_.try_emplace(b.hour, 0);
        // The bucket's hour counts from the Unix epoch, so hour 24 is second 86400. The local day
        // is remembered per hour because many sessions share the same hours.
        if (fresh) it->second = UsageSum::localDay(b.hour * 3600);
        day = it->second;
      }
      // The first day asked for is included. Skipping before rowOf means that a session with
      // nothing since then creates no row and is not counted.
      if (o_.sinceDay && day < *o_.sinceDay) continue;
      Row* r = own;
      if (o_.by == UsageGrouping::Day) {
        // A day's row is found by number first, so the date text is made once per day. The stored
        // pointer stays good because a std::map never moves its elements.
        Row*& row = dayRow_[day];
        if (row == nullptr) row = &rowOf(dayText(day), shown, project);
        r = row;
      } else if (r == nullptr) {
        r = own = &rowOf(o_.by == UsageGrouping::Project ? project : shown.ID, shown, project);
      }
      const Priced p = priced(b);
      add(*r, b, p);
      add(total_, b, p);
      // Sessions are counted per row: one active on two days counts once in each day's row and
      // once in the total, so the day rows may add up to more than the total shows.
      count(*r, shown);
      count(total_, shown);
      r->uncounted = r->uncounted || u.uncounted;
      total_.uncounted = total_.uncounted || u.uncounted;
    }
  }

  std::string text() const;
  std::string json() const;

 private:
  struct Priced {
    double cost = 0;
    bool unpriced = false;
  };

  Row& rowOf(const std::string& key, const history::Session& shown, const std::string& project) {
    Row& r = rows_[key];
    // An empty key marks a row just created by the map.
    if (r.key.empty()) {
      r.key = key;
      if (o_.by == UsageGrouping::Session) {
        r.project = project;
        r.title = history::truncStr(shown.DisplayTitle(), 40);
      }
    }
    return r;
  }

  // What a bucket's tokens cost at its model's price.
  Priced priced(const history::UsageBucket& b) {
    // Neighbouring buckets often name the same model, so the last answer is tried before the map.
    // An engaged lastPrice_ holding null means the model was looked up and has no price, which is
    // different from not having looked yet.
    if (!lastPrice_ || b.model != lastModel_) {
      const auto [it, fresh] = price_.try_emplace(b.model, nullptr);
      if (fresh) it->second = b.model.empty() ? nullptr : prices_.find(b.model);
      lastModel_ = b.model;
      lastPrice_ = it->second;
    }
    if (*lastPrice_) return {history::costOf(b.tokens, **lastPrice_), false};
    // A bucket without tokens costs nothing whatever its model, so it does not mark the row as
    // unpriced.
    return {0, !b.tokens.empty()};
  }

  static void add(Row& r, const history::UsageBucket& b, const Priced& p) {
    r.tokens += b.tokens;
    r.cost += p.cost;
    r.unpriced = r.unpriced || p.unpriced;
  }

  // The buckets of one session come one after another.
  static void count(Row& r, const history::Session& s) {
    // Saves a set insertion for each further bucket of the same session. The set still catches a
    // session that returns later, as when a sub-agent's file is counted for it.
    if (r.last == &s) return;
    r.last = &s;
    r.sessions.insert(&s);
  }

  const history::PriceTable& prices_;
  const UsageOptions& o_;
  std::map<std::string, Row> rows_;
  Row total_;
  std::unordered_map<std::string, const history::Price*> price_;
  std::string lastModel_;
  std::optional<const history::Price*> lastPrice_;  // lastModel_'s, once looked up
  std::unordered_map<std::int64_t, std::int64_t> dayOfHour_;
  std::unordered_map<std::int64_t, Row*> dayRow_;
};

std::string costOfRow(const Row& r) {
  // A lone ? means no cost is known; +? after an amount means that the true cost is higher by an
  // unknown part.
  if (r.unpriced && r.cost == 0) return "?";
  return dollarText(r.cost) + (r.unpriced ? "+?" : "");
}

std::string Report::text() const {
  const char* keyHead = o_.by == UsageGrouping::Day ? "day" : o_.by == UsageGrouping::Project ? "project" : "session";
  std::vector<std::vector<std::string>> cells;
  const bool bySession = o_.by == UsageGrouping::Session;
  std::vector<std::string> head = {keyHead, "sessions", "input", "output", "cache write", "cache read", "cost"};
  if (bySession) {
    // The sessions column would hold 1 in each row here, so it is dropped. `line` must drop and
    // append the same columns, since the widths are indexed by position.
    head.erase(head.begin() + 1);
    head.push_back("project");
    head.push_back("title");
  }
  cells.push_back(head);
  auto line = [&](const std::string& key, const Row& r) {
    std::vector<std::string> c = {tui::printable(key),
                                  groupedCount(static_cast<std::int64_t>(r.sessions.size())),
                                  groupedCount(r.tokens.input),
                                  groupedCount(r.tokens.output),
                                  groupedCount(r.tokens.cacheWrite()),
                                  groupedCount(r.tokens.cacheRead),
                                  costOfRow(r)};
    if (bySession) {
      c.erase(c.begin() + 1);
      c.push_back(tui::printable(r.project));
      c.push_back(tui::printable(r.title));
    }
    cells.push_back(std::move(c));
  };
  for (const auto& [key, r] : rows_) line(key, r);
  line("total", total_);
  std::vector<int> width(head.size(), 0);
  for (const auto& c : cells) {
    for (std::size_t i = 0; i < c.size(); ++i) width[i] = std::max(width[i], tui::stringWidth(c[i]));
  }
  std::string out;
  for (std::size_t row = 0; row < cells.size(); ++row) {
    const auto& c = cells[row];
    std::string l;
    for (std::size_t i = 0; i < c.size(); ++i) {
      const int pad = width[i] - tui::stringWidth(c[i]);
      // Numbers are right-aligned, text left-aligned. By session there are eight columns, and 0, 6
      // and 7 (key, project, title) are text; otherwise column 0 alone is.
      const bool number = i > 0 && !(bySession && i >= c.size() - 2);
      if (i > 0) l += "  ";
      if (number) l += std::string(static_cast<std::size_t>(pad), ' ') + c[i];
      if (!number) l += c[i] + (i + 1 < c.size() ? std::string(static_cast<std::size_t>(pad), ' ') : "");
    }
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l + "\n";
  }
  out += fmt::format("Costs are API-equivalent estimates at list prices of {}; a subscription is billed otherwise.\n",
                     history::kPricesTakenOn);
  if (total_.unpriced) out += "? marks tokens of a model with no price (see prices: in config.yaml).\n";
  if (total_.uncounted) out += "Some records could not be counted.\n";
  return out;
}

nlohmann::json rowJson(const Row& r) {
  nlohmann::json j;
  j["sessions"] = r.sessions.size();
  j["input_tokens"] = r.tokens.input;
  j["output_tokens"] = r.tokens.output;
  j["cache_write_5m_tokens"] = r.tokens.cacheWrite5m;
  j["cache_write_1h_tokens"] = r.tokens.cacheWrite1h;
  j["cache_read_tokens"] = r.tokens.cacheRead;
  // Rounded to a millionth of a dollar, so 0.12345678 is written as 0.123457 and the noise of
  // adding doubles stays out.
  j["cost_usd"] = std::round(r.cost * 1e6) / 1e6;
  // This and the next field are true or false, not counts, despite their names.
  j["unpriced_tokens"] = r.unpriced;
  j["uncounted_records"] = r.uncounted;
  return j;
}

std::string Report::json() const {
  nlohmann::json out;
  out["by"] = o_.by == UsageGrouping::Day ? "day" : o_.by == UsageGrouping::Project ? "project" : "session";
  out["cost_is"] = "API-equivalent estimate";
  out["prices_taken_on"] = history::kPricesTakenOn;
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [key, r] : rows_) {
    nlohmann::json j = rowJson(r);
    j["key"] = key;
    if (o_.by == UsageGrouping::Session) {
      j["project"] = r.project;
      j["title"] = r.title;
    }
    rows.push_back(std::move(j));
  }
  out["rows"] = std::move(rows);
  out["total"] = rowJson(total_);
  // Invalid UTF-8 in a path or title is written as the replacement character; with the default
  // handler dump would throw.
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

// Returns the error message, or nothing on success. `out` is reset first and may be partly filled
// after an error; of a repeated option the last one wins.
std::optional<std::string> parseUsageArgs(const std::vector<std::string>& args, UsageOptions& out) {
  out = {};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the value after = or else the next argument, which it consumes by advancing i. "--by="
    // yields an empty value and succeeds here, so the caller's own check has to reject it.
    auto value = [&](std::string& v) {
      const std::size_t eq = a.find('=');
      if (eq != std::string::npos) {
        v = a.substr(eq + 1);
        return true;
      }
      if (i + 1 >= args.size()) return false;
      v = args[++i];
      return true;
    };
    std::string v;
    if (a == "--json") {
      out.json = true;
    } else if (a == "--by" || a.rfind("--by=", 0) == 0) {
      if (!value(v)) return "--by needs day, project or session";
      if (v == "day") {
        out.by = UsageGrouping::Day;
      } else if (v == "project") {
        out.by = UsageGrouping::Project;
      } else if (v == "session") {
        out.by = UsageGrouping::Session;
      } else {
        return "--by takes day, project or session, not " + v;
      }
    } else if (a == "--since" || a.rfind("--since=", 0) == 0) {
      unsigned y = 0, m = 0, d = 0;
      char tail = 0;
      // Exactly three conversions means nothing follows the day, since `tail` would make a fourth.
      // Turning the date back into text rejects days the month lacks: 2023-02-30 returns as
      // 2023-03-02 and differs. The range checks come first because daysFromCivil needs a valid
      // month.
      if (!value(v) || v.size() != 10 || std::sscanf(v.c_str(), "%4u-%2u-%2u%c", &y, &m, &d, &tail) != 3 ||
          m < 1 || m > 12 || d < 1 || d > 31 || dayText(daysFromCivil(y, m, d)) != v) {
        return "--since needs a date as YYYY-MM-DD";
      }
      out.sinceDay = daysFromCivil(y, m, d);
    } else {
      return "unknown argument to usage: " + a;
    }
  }
  return std::nullopt;
}

std::string usageReport(const std::vector<history::ProjectPtr>& projects, const history::PriceTable& prices,
                        const UsageOptions& options) {
  Report report(prices, options);
  std::unordered_map<std::string_view, const history::Session*> byID;  // made when first wanted
  for (const auto& p : projects) {
    for (const auto& s : p->Sessions) {
      // Sessions whose usage is unknown appear neither in the rows nor in the session counts.
      if (!s->Usage) continue;
      // A flat sub-agent file counts as part of its session where that is
      // listed.
      const history::Session* shown = s.get();
      if (!s->Usage->partOf.empty()) {
        if (byID.empty()) {
          for (const auto& q : projects) {
            for (const auto& t : q->Sessions) byID.emplace(t->ID, t.get());
          }
        }
        // When the parent session is not listed, the sub-agent's file stands as a session of its
        // own.
        if (const auto it = byID.find(s->Usage->partOf); it != byID.end()) shown = it->second;
      }
      // The fallback day comes from the file itself, while the project is the directory of the
      // session it is shown under.
      report.add(*shown, *s->Usage, UsageSum::localDay(s->LastActivity().sec), shown->Cwd);
    }
  }
  return options.json ? report.json() : report.text();
}

namespace {

// What a run of `korvel usage` reads: the sessions and the refresh that
// found their facts.
struct UsageRun {
  // Declared before `refresh`, so it is destroyed after it.
  history::ScanResult result;
  std::unique_ptr<history::IndexRefresh> refresh;
};

}  // namespace

// Returns 2 for bad arguments, 1 when stdout could not be flushed, else 0. Through `leftForExit`
// the caller receives ownership of the scan and the refresh and decides when they are freed; it is
// left untouched on an argument error.
int runUsageCommand(const std::vector<std::string>& args, std::shared_ptr<void>* leftForExit) {
  UsageOptions options;
  if (const auto err = parseUsageArgs(args, options)) {
    std::fprintf(stderr, "korvel usage: %s\n", err->c_str());
    return 2;
  }
  workspace::InitData();
  const history::PriceTable prices = pricesOf(workspace::Prices);
  const auto started = std::chrono::steady_clock::now();
  bool told = false;
  auto tell = [&](const char* what, std::int64_t done, std::int64_t total) {
    // A run that finishes within a second shows no progress. `told` records whether there is a
    // line to wipe at the end.
    if (std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) return;
    std::fprintf(stderr, "\r%s %lld/%lld", what, static_cast<long long>(done), static_cast<long long>(total));
    std::fflush(stderr);
    told = true;
  };

  const auto run = std::make_shared<UsageRun>();
  const std::optional<std::string> home = platform::homeDir();
  const std::string dir = home ? history::searchIndexDir(*home) : std::string();
  // The stored facts are read beside the scan, whose last part leaves a
  // core free.
  auto loading = std::async(std::launch::async, [&dir] {
    return dir.empty() ? history::FactsMap() : history::loadSessionFacts(dir);
  });
  // Declared before the future, whose task writes to it until the scan ends.
  history::ScanProgress scanProgress;
  auto scanning = std::async(std::launch::async, [&] { return history::scanAllProjects(&scanProgress); });
  while (scanning.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    tell("reading sessions", scanProgress.done.load(), scanProgress.total.load());
  }
  run->result = scanning.get();
  const std::vector<history::ProjectPtr>& projects = run->result.projects;

  std::size_t sessions = 0;
  for (const auto& p : projects) sessions += p->Sessions.size();
  std::vector<history::SearchTarget> targets;
  targets.reserve(sessions);
  std::unordered_map<std::string_view, history::Session*> byID;
  byID.reserve(sessions);
  for (const auto& p : projects) {
    for (const auto& s : p->Sessions) {
      // A session without a file cannot be read by the refresh, but it stays in the projects and
      // keeps whatever the scan gave it.
      if (!s->FilePath.empty()) targets.push_back({s->ID, s->FilePath});
      byID.emplace(s->ID, s.get());
    }
  }
  const int threads = std::clamp(platform::usableCores(), 1, 8);
  run->refresh = std::make_unique<history::IndexRefresh>(
      std::move(targets), dir, history::RefreshOptions{.threads = threads, .factsOnly = true}, loading.get());
  history::IndexRefresh& refresh = *run->refresh;
  for (;;) {
    // Progress is read before the facts are taken. In the opposite order, facts arriving between
    // the two calls could be left behind when `done` ends the loop.
    const history::SearchProgress p = refresh.progress();
    for (const history::FoundFacts& f : refresh.takeFacts()) {
      const auto it = byID.find(f.sessionID);
      if (it == byID.end()) continue;
      history::Session& s = *it->second;
      // The file changed between the scan and the refresh, so these facts describe another version
      // and the session keeps its own.
      if (s.ModTime.sec != f.modTime.sec || s.ModTime.nsec != f.modTime.nsec) continue;
      s.MsgCount = f.facts.MsgCount;
      s.EndTime = f.facts.EndTime;
      s.Usage = std::make_shared<const history::SessionUsage>(
          history::sessionUsage(f.facts.usage, f.subagents, platform::baseName(s.FilePath), s.ID));
    }
    if (p.done) break;
    tell("counting tokens", p.searched, p.total);
    refresh.waitForNews(std::chrono::milliseconds(100));
  }
  // Forty spaces between two carriage returns blank the progress line and put the cursor back at
  // its start.
  if (told) std::fprintf(stderr, "\r%40s\r", "");
  const std::string report = usageReport(projects, prices, options);
  std::fwrite(report.data(), 1, report.size(), stdout);
  if (leftForExit != nullptr) *leftForExit = run;
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace korvel::app
