#include "history/favorites.h"

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace korvel::history {

std::string favoritesPath(const std::string& home) {
  return platform::joinPath(platform::joinPath(home, ".korvel"), "favorites.json");
}

FavoriteSet loadFavorites() {
  FavoriteSet favs;
  auto home = platform::homeDir();
  if (!home) return favs;
  std::string data;
  if (platform::readFile(favoritesPath(*home), data)) return favs;
  auto doc = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return favs;
  for (const auto& item : doc) {
    if (!item.is_string()) return {};
  }
  for (const auto& item : doc) favs.insert(item.get<std::string>());
  return favs;
}

void saveFavorites(const FavoriteSet& favs) {
  auto home = platform::homeDir();
  if (!home) return;
  std::string data;
  try {
    nlohmann::json doc = nlohmann::json::array();
    for (const auto& id : favs) doc.push_back(id);
    data = doc.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // an ID that is not valid UTF-8 cannot be encoded
  }
  std::string dir = platform::joinPath(*home, ".korvel");
  if (Error err = platform::makeDirs(dir, 0755)) {
    platform::logf("[korvel] favorites mkdir fail: {}", err.message());
    return;
  }
  // Written atomically: a failed write leaves the stars already saved.
  if (Error err = platform::writeFileAtomic(favoritesPath(*home), data, 0644)) {
    platform::logf("[korvel] favorites write fail: {}", err.message());
  }
}

std::size_t countFavorites(const std::vector<ProjectPtr>& projects, const FavoriteSet& favs) {
  if (favs.empty()) return 0;
  std::size_t n = 0;
  for (const auto& p : projects) {
    for (const auto& s : p->Sessions) n += favs.count(s->ID);
  }
  return n;
}

std::vector<SessionPtr> collectFavorites(const std::vector<ProjectPtr>& projects,
                                         const FavoriteSet& favs) {
  std::vector<SessionPtr> out;
  if (favs.empty()) return out;
  for (const auto& p : projects) {
    for (const auto& s : p->Sessions) {
      if (favs.count(s->ID)) out.push_back(s);
    }
  }
  return out;
}

}  // namespace korvel::history
