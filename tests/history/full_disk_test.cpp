// korvel's own files on a file system that is really full: a small tmpfs
// mounted over ~/.korvel and filled up. The other tests fail writes
// through the file layer's seam; these check that the system's own error
// takes the same way. Mounting needs the right to (root, or a user
// namespace); without it the tests are skipped with the reason.
#ifdef __linux__
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "history/cache.h"
#include "history/favorites.h"
#include "history/search_index.h"
#include "platform/fs.h"
#include "support/temp_home.h"

namespace korvel::history {
namespace {

using korvel::testing::readFile;
using korvel::testing::TempHome;
using korvel::testing::writeFile;

CacheEntry entryWithSummary(const std::string& summary) {
  CacheEntry e;
  e.FilePath = "/p/a.jsonl";
  e.Cwd = "/p";
  e.FirstMsg = "hello";
  e.MsgCount = 2;
  e.AISummary = summary;
  return e;
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.at(".korvel");
    std::filesystem::create_directories(dir_);
    // 64 pages: room for a few small files, and quickly filled.
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
      GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }

  // Fills the file system to its last byte.
  void fill() {
    std::FILE* f = std::fopen((dir_ + "/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string chunk(4096, 'x');
    while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size()) {
    }
    for (char c = 'x'; std::fwrite(&c, 1, 1, f) == 1;) {
    }
    std::fclose(f);
    platform::DiskSpace space;
    ASSERT_FALSE(platform::diskSpace(dir_, space));
    ASSERT_EQ(space.available, 0u);
  }
  void makeRoom() { std::filesystem::remove(dir_ + "/filler"); }

  TempHome home_;
  std::string dir_;
  bool mounted_ = false;
};

TEST_F(FullDisk, AStarIsToldNotSavedAndTheFileKeptThenSavedWhenThereIsRoom) {
  ASSERT_TRUE(updateFavorites(home_.path(), {{"a", true}}).write.written);
  fill();
  const FavoritesUpdate full = updateFavorites(home_.path(), {{"b", true}});
  EXPECT_FALSE(full.write.written);
  EXPECT_NE(full.write.notice.find("No space left on device"), std::string::npos) << full.write.notice;
  EXPECT_EQ(full.favs, (FavoriteSet{"a", "b"})) << "the screen keeps the star";
  EXPECT_EQ(readFile(home_.at(".korvel/favorites.json")), R"(["a"])");
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "left behind: " << e.path();
  }

  makeRoom();
  const FavoritesUpdate later = updateFavorites(home_.path(), {{"b", true}});
  EXPECT_TRUE(later.write.written) << later.write.notice;
  EXPECT_EQ(loadFavorites(), (FavoriteSet{"a", "b"}));
}

TEST_F(FullDisk, PaidSummariesSurviveAWriteThatDoesNotFit) {
  ASSERT_TRUE(saveCache(home_.path(), {{"a", entryWithSummary("first summary")}}).written);
  const std::string before = readFile(cachePath(home_.path()));
  fill();
  const OwnWrite w = saveCache(home_.path(), {{"a", entryWithSummary("first summary")},
                                              {"b", entryWithSummary(std::string(8192, 's'))}});
  EXPECT_TRUE(w.error);
  EXPECT_NE(w.notice.find("No space left on device"), std::string::npos) << w.notice;
  EXPECT_EQ(readFile(cachePath(home_.path())), before);

  makeRoom();
  EXPECT_TRUE(saveCache(home_.path(), {{"a", entryWithSummary("first summary")},
                                       {"b", entryWithSummary("second summary")}})
                  .written);
  const CacheRead read = readCache(home_.path());
  EXPECT_EQ(read.sessions.at("b").AISummary, "second summary");
}

TEST_F(FullDisk, TheSearchIndexStopsGrowingBeforeTheDiskIsFull) {
  const std::string index = dir_ + "/search-index/0000000000000001.idx";
  std::filesystem::create_directories(dir_ + "/search-index");
  // A whole tmpfs of 256 KiB is below any reserve korvel keeps for others.
  EXPECT_FALSE(roomForIndex(index, 1024));
  storeIndex(index, true, std::string(1024, 'i'));
  EXPECT_FALSE(std::filesystem::exists(index));
}

}  // namespace
}  // namespace korvel::history
#endif
