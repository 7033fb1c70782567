#pragma once
// Shared pieces of the view tests: a catalogue installed for a test's
// lifetime, the time zone pinned to UTC, and access to styled lines.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "app/model.h"
#include "support/ansi.h"
#include "support/scoped_env.h"
#include "workspace/workspace.h"

namespace korvel::app::viewtest {

using korvel::testing::splitLines;
using korvel::testing::stripAnsi;

// Replaces the catalogue globals for the object's lifetime.
class Catalogue {
 public:
  Catalogue(std::vector<workspace::Group> groups, std::vector<workspace::Workspace> all,
            bool noConfig = false)
      : groups_(workspace::Groups),
        all_(workspace::AllWorkspaces),
        byNum_(workspace::wsByNum),
        noConfig_(workspace::NoConfig),
        configProblem_(workspace::ConfigProblem) {
    for (std::size_t i = 0; i < all.size(); ++i) all[i].Index = static_cast<std::int64_t>(i);
    workspace::Groups = std::move(groups);
    workspace::AllWorkspaces = std::move(all);
    workspace::wsByNum.clear();
    for (std::size_t i = 0; i < workspace::AllWorkspaces.size(); ++i) {
      workspace::wsByNum[workspace::AllWorkspaces[i].N] = i;
    }
    workspace::NoConfig = noConfig;
    workspace::ConfigProblem.clear();
  }
  ~Catalogue() {
    workspace::Groups = groups_;
    workspace::AllWorkspaces = all_;
    workspace::wsByNum = byNum_;
    workspace::NoConfig = noConfig_;
    workspace::ConfigProblem = configProblem_;
  }
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

 private:
  std::vector<workspace::Group> groups_;
  std::vector<workspace::Workspace> all_;
  std::unordered_map<std::int64_t, std::size_t> byNum_;
  bool noConfig_;
  std::string configProblem_;
};

// TZ set for the object's lifetime (times are shown in the local zone).
// The C runtime reads TZ on every OS.
class Zone {
 public:
  explicit Zone(const char* tz) : old_(korvel::testing::envVar("TZ")) {
    korvel::testing::setEnvVar("TZ", std::string(tz));
    resetZone();
  }
  ~Zone() {
    korvel::testing::setEnvVar("TZ", old_);
    resetZone();
  }
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

 private:
  static void resetZone() {
#ifdef _WIN32
    _tzset();
#else
    tzset();
#endif
  }
  std::optional<std::string> old_;
};

inline workspace::Workspace ws(std::int64_t n, std::string title, std::string prompt,
                               std::string group) {
  workspace::Workspace w;
  w.N = n;
  w.Title = std::move(title);
  w.Prompt = std::move(prompt);
  w.Group = std::move(group);
  w.Dir = "/w/" + std::to_string(n);
  return w;
}

// The plain lines of a styled text.
inline std::vector<std::string> plainLines(const std::string& styled) {
  return splitLines(stripAnsi(styled));
}

inline std::vector<std::string> stripAll(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(stripAnsi(l));
  return out;
}

}  // namespace korvel::app::viewtest
