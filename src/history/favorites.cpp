/*
 * Reads the starred session IDs from a JSON array into a set, writes changes to them back, and
 * matches the set against the sessions of loaded projects. Reading and updating share
 * salvageFavorites, so both judge a file's bytes alike. An update applies its changes to the set
 * read inside changeOwnFile, not to one the caller loaded earlier.
 */
#include "history/favorites.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace korvel::history {

std::string favoritesPath(const std::string& home) {
  return platform::joinPath(platform::joinPath(home, ".korvel"), "favorites.json");
}

Found salvageFavorites(std::string_view bytes, FavoriteSet& out) {
  out.clear();
  bool whole = false;
  const nlohmann::json doc = salvageJson(bytes, whole);
  // Without `whole`, a null document falls through to Damaged below instead of passing for an
  // empty set.
  if (whole && doc.is_null()) return Found::Good;
  if (doc.is_object()) {
    auto v = doc.find("version");
    // {"version": 2} is Newer; {"version": 1}, or an object with no integer version, is Damaged.
    // Either way `out` stays empty.
    if (v != doc.end() && v->is_number_integer() && v->get<std::int64_t>() > 1) return Found::Newer;
    return Found::Damaged;
  }
  if (!doc.is_array()) return Found::Damaged;
  bool allStrings = true;
  for (const auto& item : doc) {
    if (item.is_string()) {
      out.insert(item.get<std::string>());
    } else {
      allStrings = false;
    }
  }
  // ["a", 5, "b"] leaves a and b in `out` but is Damaged, as is an array that was not read whole.
  return whole && allStrings ? Found::Good : Found::Damaged;
}

FavoritesRead readFavorites(const std::string& home) {
  FavoritesRead r;
  const OwnRead read = readOwnFile(favoritesPath(home), [&](std::string_view bytes) {
    return salvageFavorites(bytes, r.favs);
  });
  r.found = read.found;
  r.problem = read.problem;
  return r;
}

FavoriteSet loadFavorites() {
  auto home = platform::homeDir();
  if (!home) return {};
  return readFavorites(*home).favs;
}

namespace {

std::optional<std::string> encodeFavorites(const FavoriteSet& favs) {
  try {
    nlohmann::json doc = nlohmann::json::array();
    for (const auto& id : favs) doc.push_back(id);
    return doc.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // an ID that is not valid UTF-8 cannot be encoded
  }
}

}  // namespace

FavoritesUpdate updateFavorites(const std::string& home, const FavoriteChanges& changes) {
  FavoritesUpdate u;
  Found found = Found::Missing;
  auto apply = [&] {
    for (const auto& [id, star] : changes) {
      if (star) {
        u.favs.insert(id);
      } else {
        u.favs.erase(id);
      }
    }
  };
  u.write = changeOwnFile(
      home, favoritesPath(home), "favourites",
      [&](std::string_view bytes) {
        found = salvageFavorites(bytes, u.favs);
        return found;
      },
      [&]() -> std::optional<std::string> {
        apply();
        // Returning nullopt leaves a good or missing file alone when there is nothing to change.
        if (changes.empty() && (found == Found::Good || found == Found::Missing)) return std::nullopt;
        return encodeFavorites(u.favs);
      });
  // Not written (a newer korvel's file, a failure before the change was
  // made): the screen still shows the changes.
  if (!u.write.written) {
    // The callbacks may have left `favs` unfilled or already changed, so the set is read afresh.
    if (found != Found::Newer && u.write.error) {
      u.favs = readFavorites(home).favs;
    }
    // Making the changes a second time is harmless: insert and erase by ID give the same set
    // again.
    apply();
  }
  if (u.write.error) platform::logf("[korvel] favorites write fail: {}", u.write.error.message());
  return u;
}

std::size_t countFavorites(const std::vector<ProjectPtr>& projects, const FavoriteSet& favs) {
  if (favs.empty()) return 0;
  std::size_t n = 0;
  for (const auto& p : projects) {
    // Adds 0 or 1 per session, so the total equals the size of collectFavorites' list; starred IDs
    // without a session add nothing.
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
