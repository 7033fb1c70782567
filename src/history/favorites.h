#pragma once
// The favourites: a set of starred session IDs kept in ~/.korvel/favorites.json.
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "history/own_files.h"
#include "history/session.h"

namespace korvel::history {

using FavoriteSet = std::unordered_set<std::string>;

// What could be read of the favourites file's bytes: Good for a JSON array
// of strings (or null); Damaged for anything else, with the strings that
// could still be read in `out` (one that is not a string costs itself
// alone); Newer for an object with a "version" above 1, korvel's next
// format, of which nothing is read.
Found salvageFavorites(std::string_view bytes, FavoriteSet& out);

struct FavoritesRead {
  FavoriteSet favs;  // what could be read
  Found found = Found::Missing;
  std::string problem;  // Unreadable: why
};
FavoritesRead readFavorites(const std::string& home);

// The set read from the file of the current user: what could be read of it.
FavoriteSet loadFavorites();

// Stars to be given (true) or taken away (false), by session ID.
using FavoriteChanges = std::map<std::string, bool>;

struct FavoritesUpdate {
  // The set as the file held it with `changes` made: what is stored when
  // the write succeeded, what the screen shows in any case.
  FavoriteSet favs;
  OwnWrite write;
};

// One change of the favourites file of the user whose home is `home`,
// under its lock (see own_files.h): the stars on disk now (another korvel's
// too) with `changes` made are written back. A damaged or unreadable file is
// set aside and what could be read of it kept; with no changes, only such a
// file is written (set aside and replaced by what could be read).
FavoritesUpdate updateFavorites(const std::string& home, const FavoriteChanges& changes);

std::string favoritesPath(const std::string& home);

// Sessions of `projects` (in list order) whose ID is in `favs`.
std::size_t countFavorites(const std::vector<ProjectPtr>& projects, const FavoriteSet& favs);
std::vector<SessionPtr> collectFavorites(const std::vector<ProjectPtr>& projects,
                                         const FavoriteSet& favs);

}  // namespace korvel::history
