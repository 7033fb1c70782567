#pragma once
// The workspace configuration file (`config.yaml`): its records and loading.
#include <cstdint>
#include <optional>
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

// The background AI summaries (key `summaries`, all optional). The defaults
// are korvel's behaviour without the key: every session that lacks a
// summary is summarised, whatever its age, by claude's default model.
struct SummaryConfig {
  bool Background = true;                  // `background`: summarise at all
  std::optional<std::int64_t> MaxAgeDays;  // `max_age_days`: only sessions last active
                                           // within it (Session::LastActivity); none: any age
  std::string Model;                       // `model`: passed as `--model`; empty: none
};

// Kept sessions (key `keep`, all optional).
struct KeepConfig {
  bool Starred = true;  // `starred`: keep starred sessions without asking
};

// One entry of the price table (key `prices`, a mapping from a model name
// or the start of names to its rates): US dollars per million tokens. The
// cache rates not given follow from the input rate.
struct PriceConfig {
  std::string Model;
  double Input = 0;                        // `input`
  double Output = 0;                       // `output`
  std::optional<double> CacheWrite;        // `cache_write`: a 5-minute cache write
  std::optional<double> CacheWrite1h;      // `cache_write_1h`
  std::optional<double> CacheRead;         // `cache_read`
};

struct Config {
  std::vector<GroupConfig> Groups;
  SummaryConfig Summaries;
  KeepConfig Keep;
  std::vector<PriceConfig> Prices;  // in file order
};

// A configuration file that exists but could not be used.
struct Rejected {
  std::string path;    // where it was found
  std::string reason;  // e.g. "line 12, column 17: base must be an integer"
};

// Tries `config.yaml` in ~/.korvel, then beside the executable; the first
// file that reads and parses wins. Error "未找到配置文件" when neither does.
// Files that exist but cannot be read or are not a valid configuration are
// skipped; when `rejected` is given, they are appended to it in the order
// tried (a missing file is not one of them).
Error LoadConfig(Config& out, std::vector<Rejected>* rejected = nullptr);

// Reads and parses one file. A read error is passed back; a file that is not
// a valid configuration gives "line L, column C: <what is wrong>" (1-based,
// without the position when the parser has none).
Error loadConfigFile(const std::string& path, Config& out);

// Parses the text of a configuration file, with the errors of loadConfigFile.
Error parseConfig(const std::string& data, Config& out);

// Path of the first place searched: ~/.korvel/config.yaml (from an empty home
// when the home directory is unknown).
std::string homeConfigPath();

// A leading '~' replaced by the home directory; anything else unchanged.
std::string expandHome(const std::string& dir);

// `path` for showing to the user: the home directory at its start written as
// "~" (when a path separator or nothing follows it); otherwise unchanged.
std::string tildePath(const std::string& path);

}  // namespace korvel::config
