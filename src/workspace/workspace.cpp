/*
 * Turns the loaded configuration into the global groups and workspaces, plus a hash map from
 * workspace number to list position. InitData has to run before the lookups, since it fills the
 * list first and the map from it. When loading fails, a single home entry becomes the whole
 * catalogue, so the lookups still have something to find.
 */
#include "workspace/workspace.h"

#include "platform/paths.h"

namespace korvel::workspace {

std::vector<Group> Groups;
std::vector<Workspace> AllWorkspaces;
std::unordered_map<std::int64_t, std::size_t> wsByNum;
bool NoConfig = false;
std::string ConfigProblem;
config::SummaryConfig Summaries;
config::KeepConfig Keep;
std::vector<config::PriceConfig> Prices;

void ToInternal(const config::Config& cfg, std::vector<Group>& groups,
                std::vector<Workspace>& workspaces) {
  groups.clear();
  workspaces.clear();
  // This count runs on across the groups while `wi` restarts in each, so a group with Base 10 and
  // three items gives the numbers 10, 11 and 12.
  std::int64_t globalIdx = 0;
  for (const auto& g : cfg.Groups) {
    groups.push_back({g.Label, g.Desc});
    std::int64_t wi = 0;
    for (const auto& it : g.Items) {
      workspaces.push_back({globalIdx, g.Base + wi, it.Title, it.Prompt, it.Tech, it.Deploy,
                            config::expandHome(it.Dir), g.Label});
      ++globalIdx;
      ++wi;
    }
  }
}

void InitData() {
  config::Config cfg;
  std::vector<config::Rejected> rejected;
  wsByNum.clear();
  const Error err = config::LoadConfig(cfg, &rejected);
  ConfigProblem.clear();
  if (!rejected.empty()) {
    ConfigProblem = config::tildePath(rejected.front().path) + ": " + rejected.front().reason;
  }
  if (!err) {
    NoConfig = false;
    ToInternal(cfg, Groups, AllWorkspaces);
    Summaries = cfg.Summaries;
    Keep = cfg.Keep;
    Prices = cfg.Prices;
  } else {
    NoConfig = true;
    Summaries = {};
    Keep = {};
    Prices.clear();
    Groups = {{"HOME", "默认"}};
    AllWorkspaces = {
        {0, 0, "home", "用户主目录", "-", "本地", platform::homeDir().value_or(""), "HOME"}};
  }
  wsByNum.reserve(AllWorkspaces.size());
  // When two groups overlap, the later workspace overwrites the earlier position, so the earlier
  // one stays in the list but is no longer found by number.
  for (std::size_t i = 0; i < AllWorkspaces.size(); ++i) wsByNum[AllWorkspaces[i].N] = i;
}

std::vector<Workspace> WorkspacesByGroup(const std::string& groupLabel) {
  std::vector<Workspace> out;
  for (const auto& w : AllWorkspaces) {
    if (w.Group == groupLabel) out.push_back(w);
  }
  return out;
}

std::optional<Workspace> FindByNumber(std::int64_t n) {
  auto it = wsByNum.find(n);
  if (it == wsByNum.end()) return std::nullopt;
  return AllWorkspaces[it->second];
}

}  // namespace korvel::workspace
