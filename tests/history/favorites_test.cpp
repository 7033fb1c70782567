#include "history/favorites.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_home.h"

namespace korvel::history {
namespace {

using korvel::testing::readFile;
using korvel::testing::TempHome;
using korvel::testing::writeFile;

std::string favFile(const TempHome& home) { return home.at(".korvel/favorites.json"); }

TEST(Favorites, PathUnderKorvelDirectory) {
#ifdef _WIN32
  EXPECT_EQ(favoritesPath("C:\\Users\\u"), "C:\\Users\\u\\.korvel\\favorites.json");
#else
  EXPECT_EQ(favoritesPath("/home/u"), "/home/u/.korvel/favorites.json");
#endif
}

TEST(Favorites, NoFileGivesEmptySetAndFirstStarCreatesIt) {
  TempHome home;
  EXPECT_TRUE(loadFavorites().empty());
  EXPECT_FALSE(std::filesystem::exists(home.at(".korvel")));

  saveFavorites({"abc"});
  EXPECT_EQ(readFile(favFile(home)), R"(["abc"])");
  auto perms = std::filesystem::status(favFile(home)).permissions();
#ifdef _WIN32
  const auto want = std::filesystem::perms(0666);  // not read-only; Windows has no other bits
#else
  const auto want = std::filesystem::perms(0644);
#endif
  EXPECT_EQ(perms & std::filesystem::perms::all, want & std::filesystem::perms::all);
  EXPECT_EQ(loadFavorites(), (FavoriteSet{"abc"}));
}

TEST(Favorites, DamagedFilesReadAsEmptyAndAreReplaced) {
  const char* damaged[] = {R"({"a": 1})", "not json", R"(["a", 2])", "null", "", R"("a")"};
  for (const char* content : damaged) {
    SCOPED_TRACE(content);
    TempHome home;
    writeFile(favFile(home), content);
    EXPECT_TRUE(loadFavorites().empty());
    saveFavorites({"x"});
    EXPECT_EQ(readFile(favFile(home)), R"(["x"])");
  }
}

TEST(Favorites, RepeatedIdsCountOnce) {
  TempHome home;
  writeFile(favFile(home), R"(["a","b","a"])");
  EXPECT_EQ(loadFavorites(), (FavoriteSet{"a", "b"}));
}

TEST(Favorites, StarAndUnstarTheLastOne) {
  TempHome home;
  FavoriteSet favs{"s1", "s2"};
  saveFavorites(favs);
  auto onDisk = nlohmann::json::parse(readFile(favFile(home)));
  EXPECT_EQ(onDisk.get<FavoriteSet>(), favs);                       // order carries no meaning
  EXPECT_EQ(readFile(favFile(home)).find(' '), std::string::npos);  // compact

  favs.erase("s1");
  saveFavorites(favs);
  EXPECT_EQ(readFile(favFile(home)), R"(["s2"])");
  favs.erase("s2");
  saveFavorites(favs);
  EXPECT_EQ(readFile(favFile(home)), "[]");
  EXPECT_TRUE(loadFavorites().empty());
}

TEST(Favorites, MkdirFailureIsLogged) {
  TempHome home;
  writeFile(home.at(".korvel"), "a file where the directory should be");
  ::testing::internal::CaptureStderr();
  saveFavorites({"a"});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[korvel] favorites mkdir fail: "), std::string::npos) << err;
}

TEST(Favorites, WriteFailureLeavesOldContentAndIsLogged) {
  TempHome home;
  // A directory in the file's place cannot be replaced by the new file.
  writeFile(favFile(home) + "/keep", "old");
  ::testing::internal::CaptureStderr();
  saveFavorites({"a"});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[korvel] favorites write fail: "), std::string::npos) << err;
  EXPECT_EQ(readFile(favFile(home) + "/keep"), "old");
  // No temporary file is left beside it.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.at(".korvel"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

SessionPtr session(std::string id) {
  auto s = std::make_shared<Session>();
  s->ID = std::move(id);
  return s;
}

TEST(Favorites, CountAndCollectByProjectOrder) {
  auto a = std::make_shared<ProjectDir>();
  a->Dir = "/a";
  a->Sessions = {session("a-new"), session("a-mid"), session("a-old")};
  auto b = std::make_shared<ProjectDir>();
  b->Dir = "/b";
  b->Sessions = {session("b-new"), session("b-old")};
  std::vector<ProjectPtr> projects{a, b};

  FavoriteSet favs{"b-old", "a-old", "a-new", "b-new", "gone"};
  EXPECT_EQ(countFavorites(projects, favs), 4u);  // "gone" is not in the scan
  std::vector<std::string> ids;
  for (const auto& s : collectFavorites(projects, favs)) ids.push_back(s->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a-new", "a-old", "b-new", "b-old"}));
  // The very records of the projects, not copies.
  EXPECT_EQ(collectFavorites(projects, favs)[0].get(), a->Sessions[0].get());

  EXPECT_EQ(countFavorites(projects, {}), 0u);
  EXPECT_TRUE(collectFavorites(projects, {}).empty());
  EXPECT_EQ(countFavorites({}, favs), 0u);
}

}  // namespace
}  // namespace korvel::history
