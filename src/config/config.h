#pragma once
// The workspace configuration file (`config.yaml`): its records and loading.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace korvel::config {

struct WorkspaceConfig {
  std::string Title;
  std::string Prompt;
  std::string Tech;
  std::string Deploy;
  std::string Dir;
};

struct GroupConfig {
  std::string Label;
  std::string Desc;
  std::int64_t Base = 0;
  std::vector<WorkspaceConfig> Items;
};

struct Config {
  std::vector<GroupConfig> Groups;
};

// Tries `config.yaml` in ~/.korvel, then beside the executable; the first
// file that reads and parses wins. Error "未找到配置文件" when neither does.
Error LoadConfig(Config& out);

// Reads and parses one file; read and parse errors are passed back.
Error loadConfigFile(const std::string& path, Config& out);

// Path of the first place searched: ~/.korvel/config.yaml (from an empty home
// when the home directory is unknown).
std::string homeConfigPath();

// A leading '~' replaced by the home directory; anything else unchanged.
std::string expandHome(const std::string& dir);

}  // namespace korvel::config
