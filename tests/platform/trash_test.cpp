#include "platform/trash.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/fs.h"
#include "platform/paths.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace korvel::platform {
namespace {

using testing::ScopedEnv;
using testing::TempHome;

#ifndef _WIN32

std::filesystem::path u8path(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

// Each test has its own trash: XDG_DATA_HOME in its temporary home.
struct TrashHome {
  TempHome home;
  ScopedEnv xdg{"XDG_DATA_HOME", home.at("data")};
  std::string trash() const { return home.at("data/Trash"); }
};

TEST(Trash, MovesAFileAndWritesItsInfo) {
  TrashHome t;
  const std::string file = t.home.at("store/a b%.jsonl");
  testing::writeFile(file, "one\n");
  TrashedItem item;
  ASSERT_FALSE(moveToTrash(file, item));
  EXPECT_FALSE(fileExists(file));
  EXPECT_EQ(item.original, file);
  EXPECT_EQ(item.trashed, joinPath(joinPath(t.trash(), "files"), "a b%.jsonl"));
  EXPECT_EQ(item.info, joinPath(joinPath(t.trash(), "info"), "a b%.jsonl.trashinfo"));
  EXPECT_EQ(testing::readFile(item.trashed), "one\n");
  const std::string info = testing::readFile(item.info);
  // The home trash records the absolute path, percent-encoded.
  std::string encoded = file;
  encoded.replace(encoded.find("a b%"), 4, "a%20b%25");
  EXPECT_NE(info.find("[Trash Info]\nPath=" + encoded + "\nDeletionDate="), std::string::npos)
      << info;
  // DeletionDate=YYYY-MM-DDThh:mm:ss
  const auto at = info.find("DeletionDate=") + 13;
  ASSERT_GE(info.size(), at + 19);
  EXPECT_EQ(info[at + 4], '-');
  EXPECT_EQ(info[at + 10], 'T');
  EXPECT_EQ(info[at + 16], ':');

  ASSERT_FALSE(restoreFromTrash(item));
  EXPECT_EQ(testing::readFile(file), "one\n");
  EXPECT_FALSE(fileExists(item.trashed));
  EXPECT_FALSE(fileExists(item.info));
}

TEST(Trash, ATakenNameGetsANumberAndEachComesBackToItsPlace) {
  TrashHome t;
  // A name already in the trash (from another program), and two of ours.
  testing::writeFile(joinPath(t.trash(), "files/s.jsonl"), "old");
  testing::writeFile(joinPath(t.trash(), "info/s.jsonl.trashinfo"), "[Trash Info]\n");
  // A file without its info takes its name too.
  testing::writeFile(joinPath(t.trash(), "files/s.2.jsonl"), "orphan");
  const std::string a = t.home.at("p1/s.jsonl"), b = t.home.at("p2/s.jsonl");
  testing::writeFile(a, "a");
  testing::writeFile(b, "b");
  TrashedItem ia, ib;
  ASSERT_FALSE(moveToTrash(a, ia));
  ASSERT_FALSE(moveToTrash(b, ib));
  EXPECT_EQ(baseName(ia.trashed), "s.3.jsonl");
  EXPECT_EQ(baseName(ib.trashed), "s.4.jsonl");
  EXPECT_EQ(baseName(ib.info), "s.4.jsonl.trashinfo");
  EXPECT_EQ(testing::readFile(joinPath(t.trash(), "files/s.jsonl")), "old");
  ASSERT_FALSE(restoreFromTrash(ib));
  ASSERT_FALSE(restoreFromTrash(ia));
  EXPECT_EQ(testing::readFile(a), "a");
  EXPECT_EQ(testing::readFile(b), "b");
}

TEST(Trash, MovesAWholeFolderAndPutsBackMissingParents) {
  TrashHome t;
  const std::string dir = t.home.at("proj/sess");
  testing::writeFile(joinPath(dir, "subagents/agent-1.jsonl"), "x");
  TrashedItem item;
  ASSERT_FALSE(moveToTrash(dir, item));
  EXPECT_FALSE(fileExists(dir));
  EXPECT_EQ(testing::readFile(joinPath(item.trashed, "subagents/agent-1.jsonl")), "x");
  std::filesystem::remove_all(u8path(t.home.at("proj")));
  ASSERT_FALSE(restoreFromTrash(item));
  EXPECT_EQ(testing::readFile(joinPath(dir, "subagents/agent-1.jsonl")), "x");
}

TEST(Trash, RefusesWhatCannotBeDoneAndChangesNothing) {
  TrashHome t;
  TrashedItem item;
  EXPECT_TRUE(moveToTrash(t.home.at("missing"), item));
  EXPECT_TRUE(moveToTrash("relative/path", item));

  const std::string file = t.home.at("f.txt");
  testing::writeFile(file, "first");
  ASSERT_FALSE(moveToTrash(file, item));
  // Something new in its place is not replaced.
  testing::writeFile(file, "second");
  Error e = restoreFromTrash(item);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("exists again"), std::string::npos) << e.message();
  EXPECT_EQ(testing::readFile(file), "second");
  EXPECT_EQ(testing::readFile(item.trashed), "first");
  // Emptied from the trash meanwhile: nothing to put back.
  std::filesystem::remove(u8path(file));
  std::filesystem::remove(u8path(item.trashed));
  EXPECT_TRUE(restoreFromTrash(item));
  EXPECT_FALSE(fileExists(file));
}

TEST(Trash, HomeTrashFollowsXdgDataHome) {
  TempHome home;
  {
    ScopedEnv xdg("XDG_DATA_HOME", home.at("x"));
    EXPECT_EQ(homeTrashDir(), joinPath(home.at("x"), "Trash"));
  }
  for (const char* unusable : {"", "relative/dir"}) {
    ScopedEnv xdg("XDG_DATA_HOME", unusable);
    EXPECT_EQ(homeTrashDir(), home.at(".local/share/Trash")) << unusable;
  }
}

// /dev/shm is another file system than the home on most Linux machines: a
// file there goes to that file system's own .Trash-$uid, with its path
// relative to the file system's top.
TEST(Trash, AFileOnAnotherFileSystemGoesToItsOwnTrash) {
  TrashHome t;
  std::error_code ec;
  const auto shm = std::filesystem::path("/dev/shm");
  if (!std::filesystem::is_directory(shm, ec)) GTEST_SKIP() << "no /dev/shm here";
  struct ::stat a{}, b{};
  if (::stat("/dev/shm", &a) != 0 || ::stat(t.home.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is on the home's file system here";
  const std::string trash = "/dev/shm/.Trash-" + std::to_string(::getuid());
  const bool hadTrash = std::filesystem::exists(trash, ec);
  const std::string dir = "/dev/shm/korvel-trash-test-" + std::to_string(::getpid());
  const std::string file = dir + "/s.jsonl";
  testing::writeFile(file, "x");
  TrashedItem item;
  const Error e = moveToTrash(file, item);
  if (!e) {
    EXPECT_EQ(dirName(dirName(item.trashed)), trash);
    const std::string info = testing::readFile(item.info);
    EXPECT_NE(info.find("\nPath=" + file.substr(std::string("/dev/shm/").size()) + "\n"),
              std::string::npos)
        << info;
    EXPECT_FALSE(restoreFromTrash(item));
    EXPECT_EQ(testing::readFile(file), "x");
  }
  std::filesystem::remove_all(dir, ec);
  if (!hadTrash) std::filesystem::remove_all(trash, ec);
  ASSERT_FALSE(e) << e.message();
}

#else

// The Recycle Bin: Windows keeps a $I record beside each item, which is
// what putting it back uses. Wine hands the file to the host's trash and
// keeps no such record.
TEST(Trash, RecycleBinMovesAndPutsBack) {
  TempHome home;
  const std::string file = home.at("s.jsonl");
  testing::writeFile(file, "x");
  TrashedItem item;
  const Error e = moveToTrash(file, item);
  if (e) GTEST_SKIP() << "no Recycle Bin here: " << e.message();
  EXPECT_FALSE(fileExists(file));
  if (item.trashed.empty())
    GTEST_SKIP() << "moved, but this system keeps no $Recycle.Bin record to put it back from "
                    "(Wine moves it to the host's trash)";
  ASSERT_FALSE(restoreFromTrash(item));
  EXPECT_EQ(testing::readFile(file), "x");
}

#endif

}  // namespace
}  // namespace korvel::platform
