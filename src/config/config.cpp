#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include "platform/fs.h"
#include "platform/paths.h"

namespace korvel::config {
namespace {

// The file's shape is strict: a key of the wrong kind invalidates the file.
struct ShapeError {
  std::string what;
};

std::string str(const YAML::Node& map, const char* key) {
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return {};
  if (!n.IsScalar()) throw ShapeError{std::string(key) + ": not a string"};
  return n.as<std::string>();
}

const YAML::Node seq(const YAML::Node& map, const char* key) {
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return YAML::Node(YAML::NodeType::Sequence);
  if (!n.IsSequence()) throw ShapeError{std::string(key) + ": not a sequence"};
  return n;
}

void requireMap(const YAML::Node& n, const char* what) {
  if (!n.IsMap() && !n.IsNull()) throw ShapeError{std::string(what) + ": not a mapping"};
}

Config decode(const YAML::Node& root) {
  Config cfg;
  if (!root || root.IsNull()) return cfg;
  requireMap(root, "document");
  for (const auto& g : seq(root, "groups")) {
    requireMap(g, "group");
    GroupConfig gc;
    if (g.IsNull()) {
      cfg.Groups.push_back(gc);
      continue;
    }
    gc.Label = str(g, "label");
    gc.Desc = str(g, "desc");
    if (YAML::Node b = g["base"]; b && !b.IsNull()) {
      if (!b.IsScalar()) throw ShapeError{"base: not an integer"};
      gc.Base = b.as<std::int64_t>();  // throws on anything but an integer
    }
    for (const auto& it : seq(g, "items")) {
      requireMap(it, "item");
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

}  // namespace

Error loadConfigFile(const std::string& path, Config& out) {
  std::string data;
  if (Error err = platform::readFile(path, data)) return err;
  try {
    out = decode(YAML::Load(data));
  } catch (const ShapeError& e) {
    return Error("yaml: " + e.what);
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
  return {};
}

std::string homeConfigPath() {
  std::string home = platform::homeDir().value_or("");
  return platform::joinPath(platform::joinPath(home, ".korvel"), "config.yaml");
}

Error LoadConfig(Config& out) {
  if (platform::homeDir()) {
    if (!loadConfigFile(homeConfigPath(), out)) return {};
  }
  if (auto exe = platform::executablePath()) {
    if (!loadConfigFile(platform::joinPath(platform::dirName(*exe), "config.yaml"), out)) return {};
  }
  return Error("未找到配置文件");
}

std::string expandHome(const std::string& dir) {
  if (dir.empty() || dir[0] != '~') return dir;
  return platform::homeDir().value_or("") + dir.substr(1);
}

}  // namespace korvel::config
