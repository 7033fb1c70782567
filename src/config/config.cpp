/*
 * Turns YAML settings into a Config, and failures into an Error that carries a line and column
 * when one is known. The decode helpers walk the tree section by section and throw at the first
 * wrong value; parseConfig catches that together with the parser's own exceptions. LoadConfig
 * tries the file under the home directory, then the one beside the executable, and stops at the
 * first that decodes. A file that exists but fails is noted for the caller and the search goes on.
 * Optional keys that are absent or null keep the defaults of their struct.
 */
#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <string_view>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/paths.h"

namespace korvel::config {
namespace {

// The file's shape is strict: a key of the wrong kind invalidates the file.
// `mark` is where the offending node starts (null when unknown).
struct ShapeError {
  std::string what;
  YAML::Mark mark;
};

// The node must exist, since yaml-cpp throws its own exception when asked for the mark of a
// missing one.
[[noreturn]] void reject(const YAML::Node& n, std::string what) {
  throw ShapeError{std::move(what), n.Mark()};
}

// Missing and null both become an empty string. Scalars are untyped text here, so an unquoted 12
// comes back as "12".
std::string str(const YAML::Node& map, const char* key) {
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return {};
  if (!n.IsScalar()) reject(n, std::string(key) + " must be a string");
  return n.as<std::string>();
}

// Missing or null becomes an empty sequence, so callers can loop over the result without a check.
const YAML::Node seq(const YAML::Node& map, const char* key) {
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return YAML::Node(YAML::NodeType::Sequence);
  if (!n.IsSequence()) reject(n, std::string(key) + " must be a list");
  return n;
}

// Null passes, so callers must be ready for a node without any keys.
void requireMap(const YAML::Node& n, const char* what) {
  if (!n.IsMap() && !n.IsNull()) reject(n, std::string(what) + " must be a mapping");
}

std::int64_t integer(const YAML::Node& n, const char* key) {
  std::int64_t v = 0;
  // convert<> refuses anything but an integer that fits: "1.5", "abc", 2^63.
  if (!n.IsScalar() || !YAML::convert<std::int64_t>::decode(n, v)) {
    reject(n, std::string(key) + " must be an integer");
  }
  return v;
}

// yaml-cpp takes yes/no and on/off as well, not just the two words in the message.
bool boolean(const YAML::Node& n, const char* key) {
  bool v = false;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) {
    reject(n, std::string(key) + " must be true or false");
  }
  return v;
}

// A model name goes to `claude` as one argument after `--model`: a word of
// letters, digits and . - _ : / @ [ ], not starting with '-' (which would be
// read as an option). Such a word passes any shell and cmd.exe unchanged.
bool isModelName(std::string_view s) {
  if (s.empty() || s.front() == '-') return false;
  for (char c : s) {
    // The ASCII ranges are spelled out because isalnum depends on the locale and is undefined for
    // negative chars. Bytes of non-ASCII letters are refused.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("._-:/@[]").find(c) == std::string_view::npos) return false;
  }
  return true;
}

SummaryConfig decodeSummaries(const YAML::Node& root) {
  SummaryConfig sc;
  YAML::Node n = root["summaries"];
  if (!n || n.IsNull()) return sc;
  requireMap(n, "summaries");
  if (YAML::Node b = n["background"]; b && !b.IsNull()) sc.Background = boolean(b, "background");
  if (YAML::Node a = n["max_age_days"]; a && !a.IsNull()) {
    const std::int64_t days = integer(a, "max_age_days");
    // integer() checks only that the value fits, so 0 and negative numbers have to be stopped
    // here.
    if (days < 1) reject(a, "max_age_days must be a whole number of days, at least 1");
    sc.MaxAgeDays = days;
  }
  // A key with no value keeps the default, but an explicit empty string gets as far as isModelName
  // and is refused.
  if (YAML::Node mo = n["model"]; mo && !mo.IsNull()) {
    sc.Model = str(n, "model");
    if (!isModelName(sc.Model)) {
      reject(mo, "model must be a model name (letters, digits and . - _ : / @ [ ])");
    }
  }
  return sc;
}

KeepConfig decodeKeep(const YAML::Node& root) {
  KeepConfig kc;
  YAML::Node n = root["keep"];
  if (!n || n.IsNull()) return kc;
  requireMap(n, "keep");
  if (YAML::Node s = n["starred"]; s && !s.IsNull()) kc.Starred = boolean(s, "starred");
  return kc;
}

double rate(const YAML::Node& n, const char* key) {
  double v = 0;
  // Written as !(v >= 0) because NaN fails every comparison: v < 0 would let ".nan" through. The
  // upper bound also stops ".inf".
  if (!n.IsScalar() || !YAML::convert<double>::decode(n, v) || !(v >= 0) || v > 1e6) {
    reject(n, std::string(key) + " must be a price in US dollars per million tokens (a number, at least 0)");
  }
  return v;
}

std::vector<PriceConfig> decodePrices(const YAML::Node& root) {
  std::vector<PriceConfig> out;
  YAML::Node n = root["prices"];
  if (!n || n.IsNull()) return out;
  requireMap(n, "prices");
  for (const auto& kv : n) {
    PriceConfig pc;
    if (!kv.first.IsScalar() || kv.first.as<std::string>().empty()) reject(kv.first, "a price needs a model name");
    pc.Model = kv.first.as<std::string>();
    const YAML::Node& v = kv.second;
    // Stricter than requireMap: a null price is refused too, as input and output are mandatory.
    if (!v.IsMap()) reject(v, "the price of " + pc.Model + " must be a mapping (input, output, ...)");
    for (const char* key : {"input", "output"}) {
      // A missing key has no position of its own, so the error points at the price's mapping.
      if (!v[key] || v[key].IsNull()) reject(v, "the price of " + pc.Model + " needs " + key);
    }
    // Goes through the keys that are present instead of looking up the known ones, so a misspelt
    // key is an error and not a silent zero or default. A key with no value fails in rate().
    for (const auto& field : v) {
      const std::string key = field.first.as<std::string>();
      if (key == "input") {
        pc.Input = rate(field.second, "input");
      } else if (key == "output") {
        pc.Output = rate(field.second, "output");
      } else if (key == "cache_write") {
        pc.CacheWrite = rate(field.second, "cache_write");
      } else if (key == "cache_write_1h") {
        pc.CacheWrite1h = rate(field.second, "cache_write_1h");
      } else if (key == "cache_read") {
        pc.CacheRead = rate(field.second, "cache_read");
      } else {
        reject(field.first, "a price has input, output, cache_write, cache_write_1h and cache_read, not " + key);
      }
    }
    out.push_back(std::move(pc));
  }
  return out;
}

// An empty file loads as a null node and gives a default Config, not an error.
Config decode(const YAML::Node& root) {
  Config cfg;
  if (!root || root.IsNull()) return cfg;
  requireMap(root, "the top level");
  cfg.Summaries = decodeSummaries(root);
  cfg.Keep = decodeKeep(root);
  cfg.Prices = decodePrices(root);
  for (const auto& g : seq(root, "groups")) {
    requireMap(g, "a group");
    GroupConfig gc;
    if (g.IsNull()) {
      // An empty list entry still becomes a group, so the groups keep the count and order of the
      // file; empty items below are treated the same way.
      cfg.Groups.push_back(gc);
      continue;
    }
    gc.Label = str(g, "label");
    gc.Desc = str(g, "desc");
    if (YAML::Node b = g["base"]; b && !b.IsNull()) gc.Base = integer(b, "base");
    for (const auto& it : seq(g, "items")) {
      requireMap(it, "an item");
      WorkspaceConfig wc;
      if (!it.IsNull()) {
        wc.Title = str(it, "title");
        wc.Prompt = str(it, "prompt");
        wc.Tech = str(it, "tech");
        wc.Deploy = str(it, "deploy");
        wc.Dir = str(it, "dir");
      }
      gc.Items.push_back(std::move(wc));
    }
    cfg.Groups.push_back(std::move(gc));
  }
  return cfg;
}

// "line L, column C: what", the parser's 0-based position shown 1-based.
Error invalid(const YAML::Mark& mark, const std::string& what) {
  if (mark.is_null()) return Error(what);
  return Error(fmt::format("line {}, column {}: {}", mark.line + 1, mark.column + 1, what));
}

}  // namespace

Error parseConfig(const std::string& data, Config& out) {
  try {
    // `out` is assigned only once decode has returned, so a failed parse leaves the caller's value
    // as it was.
    out = decode(YAML::Load(data));
  } catch (const ShapeError& e) {
    return invalid(e.mark, e.what);
  } catch (const YAML::Exception& e) {
    return invalid(e.mark, e.msg);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return {};
}

Error loadConfigFile(const std::string& path, Config& out) {
  std::string data;
  if (Error err = platform::readFile(path, data)) return err;
  return parseConfig(data, out);
}

std::string homeConfigPath() {
  std::string home = platform::homeDir().value_or("");
  return platform::joinPath(platform::joinPath(home, ".korvel"), "config.yaml");
}

Error LoadConfig(Config& out, std::vector<Rejected>* rejected) {
  auto tryPlace = [&](const std::string& path) {
    if (!platform::fileExists(path)) return false;  // missing: not worth a word
    std::string data;
    Error err = platform::readFile(path, data);
    if (err) {
      // The platform's text is "<op> <path>: <why>"; the path is shown anyway.
      std::string why = err.message();
      // With path "/a/config.yaml", "open /a/config.yaml: denied" loses 5 + 14 + 2 characters and
      // leaves "denied". Text without the path is kept whole.
      if (auto at = why.find(path + ": "); at != std::string::npos)
        why.erase(0, at + path.size() + 2);
      err = Error("cannot be read: " + why);
    } else {
      Config cfg;
      if (err = parseConfig(data, cfg); !err) {
        out = std::move(cfg);
        return true;
      }
    }
    // With a null `rejected` the reason is dropped and the search simply continues.
    if (rejected) rejected->push_back({path, err.message()});
    return false;
  };
  // homeConfigPath falls back to an empty home, so the check keeps that path from being tried.
  if (platform::homeDir() && tryPlace(homeConfigPath())) return {};
  if (auto exe = platform::executablePath()) {
    if (tryPlace(platform::joinPath(platform::dirName(*exe), "config.yaml"))) return {};
  }
  // Also returned when files were found but all failed; the reasons are then in `rejected`.
  return Error("未找到配置文件");
}

// Only a leading "~" is replaced: with home /home/me, "~/x" becomes "/home/me/x".
std::string expandHome(const std::string& dir) {
  if (dir.empty() || dir[0] != '~') return dir;
  return platform::homeDir().value_or("") + dir.substr(1);
}

std::string tildePath(const std::string& path) {
  const auto home = platform::homeDir();
  if (!home || home->empty() || path.compare(0, home->size(), *home) != 0) return path;
  // The prefix must end at a separator or at the end of the path, so the home directory itself
  // becomes "~". '/' counts even where the platform's separator differs.
  if (path.size() > home->size() && path[home->size()] != platform::pathSeparator() &&
      path[home->size()] != '/') {
    return path;  // /home/me2 is not under /home/me
  }
  return "~" + path.substr(home->size());
}

}  // namespace korvel::config
