#pragma once
// The favourites: a set of starred session IDs kept in ~/.korvel/favorites.json.
#include <string>
#include <unordered_set>
#include <vector>

#include "history/session.h"

namespace korvel::history {

using FavoriteSet = std::unordered_set<std::string>;

// The set read from the file; empty when missing or damaged.
FavoriteSet loadFavorites();

// Writes the whole set (atomically); failures are logged.
void saveFavorites(const FavoriteSet& favs);

std::string favoritesPath(const std::string& home);

// Sessions of `projects` (in list order) whose ID is in `favs`.
std::size_t countFavorites(const std::vector<ProjectPtr>& projects, const FavoriteSet& favs);
std::vector<SessionPtr> collectFavorites(const std::vector<ProjectPtr>& projects,
                                         const FavoriteSet& favs);

}  // namespace korvel::history
