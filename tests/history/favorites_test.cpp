/*
 * Pins down how the set of starred session ids travels between memory and favorites.json, using
 * real files in a temporary home. Most tests plant a file, apply changes through star(), then
 * compare the set handed back, the write's outcome with its notice, and the bytes left on disk.
 * These can differ on purpose: when a write fails, the returned set still holds the star while the
 * file stays as it was. loadFavorites() is given no path, so a TempHome has to be alive before it
 * is called. The final test needs no disk and matches a set of favourites against scanned
 * projects.
 */
#include "history/favorites.h"

#include <algorithm>
#include <filesystem>
#include <set>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "support/temp_home.h"

namespace korvel::history {
namespace {

using korvel::testing::readFile;
using korvel::testing::TempHome;
using korvel::testing::writeFile;

std::string favFile(const TempHome& home) { return home.at(".korvel/favorites.json"); }

#ifndef _WIN32  // Windows has no permission bits to speak of
// fileMode returns an error value that is true on failure, hence EXPECT_FALSE. After a failure
// this yields 0, which matches none of the modes the tests expect, so the caller's comparison
// fails as well.
unsigned modeOf(const std::string& path) {
  unsigned mode = 0;
  EXPECT_FALSE(platform::fileMode(path, mode)) << path;
  return mode;
}
#endif

TEST(Favorites, PathUnderKorvelDirectory) {
#ifdef _WIN32
  EXPECT_EQ(favoritesPath("C:\\Users\\u"), "C:\\Users\\u\\.korvel\\favorites.json");
#else
  EXPECT_EQ(favoritesPath("/home/u"), "/home/u/.korvel/favorites.json");
#endif
}

// A change pairs an id with the wanted state: true stars it, false removes the star. Several
// changes in one call make one update.
FavoritesUpdate star(const TempHome& home, const FavoriteChanges& changes) {
  return updateFavorites(home.path(), changes);
}

TEST(Favorites, NoFileGivesEmptySetAndFirstStarCreatesItForItsOwnerOnly) {
  TempHome home;
  EXPECT_TRUE(loadFavorites().empty());
  // Loading must not create the directory as a side effect; the first star does that.
  EXPECT_FALSE(std::filesystem::exists(home.at(".korvel")));

  FavoritesUpdate u = star(home, {{"abc", true}});
  EXPECT_TRUE(u.write.written);
  EXPECT_TRUE(u.write.notice.empty()) << u.write.notice;
  EXPECT_EQ(u.favs, (FavoriteSet{"abc"}));
  EXPECT_EQ(readFile(favFile(home)), R"(["abc"])");
#ifndef _WIN32  // Windows has no permission bits to speak of
  EXPECT_EQ(modeOf(favFile(home)), 0600u);
  EXPECT_EQ(modeOf(home.at(".korvel")), 0700u);
#endif
  EXPECT_EQ(loadFavorites(), (FavoriteSet{"abc"}));
}

#ifndef _WIN32
TEST(Favorites, LooseModesOfAnEarlierVersionAreTightenedWhenWritten) {
  TempHome home;
  // Starts from modes that let others read, so the tightening below has to come from the update
  // itself. The directory counts too, although it already exists by then.
  writeFile(favFile(home), R"(["a"])", 0644);
  ::chmod(home.at(".korvel").c_str(), 0755);
  star(home, {{"b", true}});
  EXPECT_EQ(modeOf(favFile(home)), 0600u);
  EXPECT_EQ(modeOf(home.at(".korvel")), 0700u);
}
#endif

// The set-aside copies of favorites.json, by name.
std::vector<std::string> asideFiles(const TempHome& home) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(home.at(".korvel"))) {
    const std::string name = e.path().filename().string();
    // The trailing dot keeps favorites.json itself out of the list, and rfind at position 0 is a
    // plain prefix test.
    if (name.rfind("favorites.json.", 0) == 0) out.push_back(name);
  }
  // directory_iterator promises no order, so sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Salvage works id by id: complete strings in the array survive, other values are skipped, and a
// document that is not an array yields nothing. The original bytes must live on in the set-aside
// copy, since the rewritten file holds just the salvaged ids and the new one.
TEST(Favorites, WhatCannotBeReadIsSetAsideAndWhatCanIsKept) {
  struct Case {
    const char* what;
    std::string content;
    FavoriteSet readable;
  } cases[] = {
      {"cut short", R"(["a","b","c)", {"a", "b"}},
      {"cut short after a comma", R"(["a","b",)", {"a", "b"}},
      {"a value of the wrong kind", R"(["a",2,{"x":"y"},"b"])", {"a", "b"}},
      {"another document", R"({"a":["b"]})", {}},
      {"a string", R"("a")", {}},
      {"not JSON", "not json", {}},
      {"empty", "", {}},
      {"bytes that are not UTF-8", "[\"a\",\"\xff\"]", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh home for each row, so that the count of set-aside copies starts from zero.
    TempHome home;
    writeFile(favFile(home), c.content);
    EXPECT_EQ(loadFavorites(), c.readable);
    EXPECT_EQ(readFile(favFile(home)), c.content) << "reading changes nothing";

    FavoritesUpdate u = star(home, {{"new", true}});
    // For the first row the file ends inside "c", so a and b are readable and the update must give
    // a, b and new. The unfinished c is found in the set-aside copy alone.
    FavoriteSet want = c.readable;
    want.insert("new");
    EXPECT_TRUE(u.write.written);
    EXPECT_EQ(u.favs, want);
    EXPECT_EQ(loadFavorites(), want);
    EXPECT_NE(u.write.notice.find("set aside as favorites.json.damaged-"), std::string::npos)
        << u.write.notice;
    const auto aside = asideFiles(home);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(home.at(".korvel/" + aside[0])), c.content) << "kept byte for byte";

    // The new file is sound: the next change sets nothing more aside.
    u = star(home, {{"new", false}});
    EXPECT_TRUE(u.write.notice.empty()) << u.write.notice;
    EXPECT_EQ(asideFiles(home).size(), 1u);
  }
}

TEST(Favorites, ADirectoryInItsPlaceIsSetAsideWhole) {
  TempHome home;
  // The path below favorites.json turns that name into a directory holding one file.
  writeFile(favFile(home) + "/keep", "old");
  FavoritesUpdate u = star(home, {{"a", true}});
  EXPECT_TRUE(u.write.written);
  EXPECT_NE(u.write.notice.find("cannot read favorites.json"), std::string::npos) << u.write.notice;
  EXPECT_EQ(readFile(favFile(home)), R"(["a"])");
  const auto aside = asideFiles(home);
  ASSERT_EQ(aside.size(), 1u);
  // The suffix tells the two cases apart: "unreadable-" when the path could not be read as a file,
  // "damaged-" when bytes were read but did not parse whole.
  EXPECT_EQ(aside[0].rfind("favorites.json.unreadable-", 0), 0u) << aside[0];
  EXPECT_EQ(readFile(home.at(".korvel/" + aside[0] + "/keep")), "old");
}

#ifndef _WIN32
TEST(Favorites, AnUnreadableFileIsSetAsideAsItWas) {
  TempHome home;
  writeFile(favFile(home), R"(["a","b","c"])");
  ::chmod(favFile(home).c_str(), 0);
  ::chmod(home.path().c_str(), 0755);  // the way in, for the unprivileged user
  // Setting a file aside is a rename, which needs rights on the directory and not on the file. The
  // unprivileged user therefore gets the directory, while mode 0 still denies the content.
  korvel::testing::giveToUnprivileged(home.at(".korvel"));
  // Root can read a file of mode 0, so the check runs as an unprivileged user. The callback
  // reports by number: 1 if loading returned any id, 2 if the update went wrong, 0 if both held.
  // The result is {d} because a, b and c could not be read to be carried over.
  const int rc = korvel::testing::runUnprivileged([&] {
    if (!loadFavorites().empty()) return 1;
    FavoritesUpdate u = updateFavorites(home.path(), {{"d", true}});
    return u.write.written && u.favs == FavoriteSet{"d"} ? 0 : 2;
  });
  ASSERT_EQ(rc, 0);
  const auto aside = asideFiles(home);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].rfind("favorites.json.unreadable-", 0), 0u) << aside[0];
  EXPECT_EQ(readFile(home.at(".korvel/" + aside[0])), R"(["a","b","c"])");
}
#endif

// An object with a version is told apart from the plain object in the damaged cases: it is neither
// salvaged nor set aside nor overwritten. Not writing is deliberate here, so written is false and
// error is false too, with the notice giving the reason.
TEST(Favorites, ANewerKorvelsFileIsLeftAsItIs) {
  TempHome home;
  const std::string newer = R"({"version":2,"stars":[{"id":"a"}]})";
  writeFile(favFile(home), newer);
  FavoritesUpdate u = star(home, {{"b", true}});
  EXPECT_FALSE(u.write.written);
  EXPECT_FALSE(u.write.error);
  EXPECT_NE(u.write.notice.find("newer korvel"), std::string::npos) << u.write.notice;
  EXPECT_EQ(u.favs, (FavoriteSet{"b"})) << "the star is shown all the same";
  EXPECT_EQ(readFile(favFile(home)), newer);
  EXPECT_TRUE(asideFiles(home).empty());
}

TEST(Favorites, OnlyTheLastFewSetAsideCopiesAreKept) {
  TempHome home;
  for (int i = 0; i < 5; ++i) {
    // Each round replaces the sound file of the round before with damage, so each star sets one
    // more copy aside.
    writeFile(favFile(home), "damaged " + std::to_string(i));
    star(home, {{"a", true}});
  }
  const auto aside = asideFiles(home);
  ASSERT_EQ(aside.size(), kKeptAside);
  std::set<std::string> contents;
  for (const auto& name : aside) contents.insert(readFile(home.at(".korvel/" + name)));
  // Five copies were made, 0 to 4, and the oldest two are gone. Comparing contents also shows that
  // copies made in quick succession do not overwrite one another.
  EXPECT_EQ(contents, (std::set<std::string>{"damaged 2", "damaged 3", "damaged 4"}));
}

TEST(Favorites, AFailedWriteLeavesTheFileAndIsToldWithItsReason) {
  TempHome home;
  star(home, {{"a", true}});
  platform::setWriteFailureForTesting([](const std::string& path, std::size_t) {
    return Error("write " + path + ": No space left on device");
  });
  FavoritesUpdate u = star(home, {{"b", true}});
  // An empty function takes the hook out again. Left in place, it would fail the writes of tests
  // that run later in the same process.
  platform::setWriteFailureForTesting({});
  EXPECT_FALSE(u.write.written);
  EXPECT_TRUE(u.write.error);
  EXPECT_NE(u.write.notice.find("No space left on device"), std::string::npos) << u.write.notice;
  EXPECT_EQ(u.favs, (FavoriteSet{"a", "b"})) << "the screen keeps the star";
  EXPECT_EQ(readFile(favFile(home)), R"(["a"])");
}

TEST(Favorites, AChangeKeepsWhatAnotherKorvelWroteMeanwhile) {
  TempHome home;
  star(home, {{"mine", true}});
  writeFile(favFile(home), R"(["mine","theirs"])", 0600);  // another process's star
  // The update starts from the file as it is now, not from the set returned earlier: {mine,
  // theirs} plus second minus mine gives {theirs, second}. Starting from the earlier set would
  // lose theirs.
  FavoritesUpdate u = star(home, {{"second", true}, {"mine", false}});
  EXPECT_EQ(u.favs, (FavoriteSet{"theirs", "second"}));
  EXPECT_EQ(loadFavorites(), (FavoriteSet{"theirs", "second"}));
}

TEST(Favorites, RepeatedIdsCountOnce) {
  TempHome home;
  writeFile(favFile(home), R"(["a","b","a"])");
  EXPECT_EQ(loadFavorites(), (FavoriteSet{"a", "b"}));
}

TEST(Favorites, StarAndUnstarTheLastOne) {
  TempHome home;
  star(home, {{"s1", true}, {"s2", true}});
  auto onDisk = nlohmann::json::parse(readFile(favFile(home)));
  EXPECT_EQ(onDisk.get<FavoriteSet>(), (FavoriteSet{"s1", "s2"}));  // order carries no meaning
  EXPECT_EQ(readFile(favFile(home)).find(' '), std::string::npos);   // compact

  star(home, {{"s1", false}});
  EXPECT_EQ(readFile(favFile(home)), R"(["s2"])");
  star(home, {{"s2", false}});
  // Removing the last star leaves an empty array; the file is not deleted.
  EXPECT_EQ(readFile(favFile(home)), "[]");
  EXPECT_TRUE(loadFavorites().empty());
}

TEST(Favorites, AFileWhereTheDirectoryShouldBeIsToldAndNothingIsLost) {
  TempHome home;
  // With a plain file under the directory's name, nothing can be created below it. The update must
  // report the error and leave that file alone, not move it out of the way.
  writeFile(home.at(".korvel"), "a file where the directory should be");
  FavoritesUpdate u = star(home, {{"a", true}});
  EXPECT_TRUE(u.write.error);
  EXPECT_NE(u.write.notice.find("favourites not saved"), std::string::npos) << u.write.notice;
  EXPECT_EQ(u.favs, (FavoriteSet{"a"}));
  EXPECT_EQ(readFile(home.at(".korvel")), "a file where the directory should be");
}

SessionPtr session(std::string id) {
  auto s = std::make_shared<Session>();
  s->ID = std::move(id);
  return s;
}

// The result follows the order of the projects and, within a project, of its sessions; the order
// of the set plays no part. Here a-mid is skipped as not starred, and gone has no session to
// match, so five favourites give four hits.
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
