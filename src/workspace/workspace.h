#pragma once
// The numbered workspace catalogue, built once at start from the
// configuration file (or the one-entry default) and read-only afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.h"

namespace korvel::workspace {

struct Group {
  std::string Label;
  std::string Desc;
};

struct Workspace {
  std::int64_t Index = 0;
  std::int64_t N = 0;
  std::string Title;
  std::string Prompt;
  std::string Tech;
  std::string Deploy;
  std::string Dir;
  std::string Group;
};

// The catalogue globals. Written only by InitData (before the UI starts).
extern std::vector<Group> Groups;
extern std::vector<Workspace> AllWorkspaces;
extern std::unordered_map<std::int64_t, std::size_t> wsByNum;  // number -> index into AllWorkspaces
extern bool NoConfig;
// The first configuration file that was found but could not be used, as
// "<path, home shown as ~>: <why>"; empty when there was none. It is kept
// even when a later place supplied the catalogue: the user meant that file.
extern std::string ConfigProblem;
// The `summaries` settings of the configuration in use; the defaults when
// none was read.
extern config::SummaryConfig Summaries;
// The `keep` settings, likewise.
extern config::KeepConfig Keep;
// The `prices` entries of the configuration in use; none when none was read.
extern std::vector<config::PriceConfig> Prices;

// True on Windows builds; fixed at build time.
#ifdef _WIN32
inline constexpr bool isWindows = true;
#else
inline constexpr bool isWindows = false;
#endif

void InitData();

// The catalogue of a configuration: groups in file order, workspaces numbered
// from their group's base.
void ToInternal(const config::Config& cfg, std::vector<Group>& groups,
                std::vector<Workspace>& workspaces);

// Copies of the workspaces whose Group equals `groupLabel`, catalogue order.
std::vector<Workspace> WorkspacesByGroup(const std::string& groupLabel);

// The workspace with number `n` (the last one in catalogue order), or none.
std::optional<Workspace> FindByNumber(std::int64_t n);

}  // namespace korvel::workspace
