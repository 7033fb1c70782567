#include "platform/fs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/crypto.h"
#include "platform/paths.h"
#include "support/temp_home.h"

namespace korvel::platform {
namespace {

using testing::TempHome;

// A filesystem path from UTF-8 on every OS.
std::filesystem::path u8path(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::size_t entriesIn(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(u8path(dir))) ++n;
  return n;
}

TEST(WriteFileAtomic, ReplacesWholeFileAndLeavesNoTemporary) {
  TempHome home;
  std::string dir = home.at("d/e");
  ASSERT_FALSE(makeDirs(dir, 0755));
  std::string path = joinPath(dir, "f.json");
  ASSERT_FALSE(writeFileAtomic(path, "first version, longer"));
  ASSERT_FALSE(writeFileAtomic(path, "second"));
  std::string got;
  ASSERT_FALSE(readFile(path, got));
  EXPECT_EQ(got, "second");
  EXPECT_EQ(entriesIn(dir), 1u);
  // The mode as seen from outside korvel.
  auto perms = static_cast<unsigned>(std::filesystem::status(u8path(path)).permissions());
#ifdef _WIN32
  EXPECT_EQ(perms & 0777u, 0666u);  // not read-only (the C runtime copies rw to all)
#else
  EXPECT_EQ(perms & 0777u, 0644u);
#endif
}

TEST(WriteFileAtomic, FailureKeepsTheOldFile) {
  TempHome home;
  std::string path = home.at("keep.json");
  ASSERT_FALSE(writeFileAtomic(path, "old"));
  // The target's directory does not exist: nothing is written anywhere.
  EXPECT_TRUE(writeFileAtomic(home.at("missing/x.json"), "new"));
  // A directory standing where the file should go cannot be replaced.
  ASSERT_FALSE(makeDirs(home.at("isdir"), 0755));
  Error err = writeFileAtomic(home.at("isdir"), "new");
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.message().empty());
  std::string got;
  ASSERT_FALSE(readFile(path, got));
  EXPECT_EQ(got, "old");
  EXPECT_EQ(entriesIn(home.path()), 2u);  // keep.json and isdir, no temporaries
}

// Reads at offsets: any order, short at the end, nothing past it, and a
// file grown since it was opened is read to its new end.
TEST(InputFileReadAt, ReadsAtOffsetsInAnyOrder) {
  TempHome home;
  const std::string path = home.at("data");
  testing::writeFile(path, "0123456789abcdef");
  InputFile in;
  ASSERT_FALSE(in.open(path));
  struct Case {
    std::uint64_t offset;
    std::size_t n;
    std::string want;
  };
  const Case cases[] = {
      {10, 4, "abcd"}, {0, 3, "012"}, {14, 8, "ef"}, {16, 4, ""}, {1000, 4, ""}, {5, 0, ""},
  };
  for (const auto& c : cases) {
    std::string buf(c.n, '\0');
    long long got = in.readAt(c.offset, buf.data(), c.n);
    ASSERT_GE(got, 0) << c.offset;
    buf.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(buf, c.want) << "offset " << c.offset << " n " << c.n;
  }
  {
    std::ofstream grow(u8path(path), std::ios::binary | std::ios::app);
    grow << "XYZ";
  }
  char tail[8] = {};
  EXPECT_EQ(in.readAt(15, tail, sizeof tail), 4);
  EXPECT_EQ(std::string(tail, 4), "fXYZ");
  InputFile closed;
  EXPECT_EQ(closed.readAt(0, tail, 1), -1);
}

TEST(MakeDirs, CreatesParentsAndRefusesAFile) {
  TempHome home;
  EXPECT_FALSE(makeDirs(home.at("a/b/c")));
  EXPECT_TRUE(std::filesystem::is_directory(u8path(home.at("a/b/c"))));
  EXPECT_FALSE(makeDirs(home.at("a/b/c")));  // existing: fine
  testing::writeFile(home.at("file"), "x");
  EXPECT_TRUE(makeDirs(home.at("file")));
  EXPECT_TRUE(makeDirs(home.at("file/sub")));
}

TEST(SetModTime, SetsWhatModTimeReads) {
  TempHome home;
  const std::string f = home.at("f.txt");
  ASSERT_FALSE(writeFileAtomic(f, "x"));
  // Windows keeps 100 ns ticks: a time in whole ticks reads back the same.
  for (const FileTime t : {FileTime{1700000000, 0}, FileTime{1234567890, 123456700}}) {
    ASSERT_FALSE(setModTime(f, t));
    FileTime got;
    ASSERT_FALSE(modTime(f, got));
    EXPECT_EQ(got, t);
  }
  EXPECT_TRUE(setModTime(home.at("missing"), FileTime{1700000000, 0}));
}

TEST(ListDir, ReportsEntryKindsWithoutFollowingLinks) {
  TempHome home;
  testing::writeFile(home.at("s/f.jsonl"), "x");
  ASSERT_FALSE(makeDirs(home.at("s/d.jsonl")));
  std::string why;
  if (!testing::makeDirSymlink(home.at("s/d.jsonl"), home.at("s/link"), why))
    GTEST_SKIP() << "cannot make a symbolic link here: " << why;
  std::vector<DirEntry> entries;
  ASSERT_FALSE(listDir(home.at("s"), entries));
  std::map<std::string, EntryKind> kinds;
  for (const auto& e : entries) kinds[e.name] = e.kind;
  EXPECT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds["f.jsonl"], EntryKind::File);
  EXPECT_EQ(kinds["d.jsonl"], EntryKind::Directory);
  EXPECT_EQ(kinds["link"], EntryKind::Symlink);
  EXPECT_TRUE(listDir(home.at("nope"), entries));

  // With times: the link's kind is its own, its time the target's.
  std::vector<DirEntryTime> timed;
  ASSERT_FALSE(listDirTimes(home.at("s"), timed, [](std::string_view, EntryKind) { return true; }));
  ASSERT_EQ(timed.size(), 3u);
  FileTime target;
  ASSERT_FALSE(modTime(home.at("s/d.jsonl"), target));
  for (const auto& e : timed) {
    EXPECT_EQ(e.kind, kinds[e.name]) << e.name;
    EXPECT_TRUE(e.hasModTime) << e.name;
    if (e.name == "link") {
      EXPECT_EQ(e.modTime, target);
    }
  }
}

#ifndef _WIN32  // POSIX names; Windows has its own table in fs_windows_test.cpp
TEST(Paths, BaseAndDirNames) {
  struct {
    std::string in, base, dir;
  } cases[] = {
      {"/a/b/c", "c", "/a/b"}, {"/a/b/", "b", "/a/b"}, {"/", "/", "/"},
      {"", ".", "."},          {"name", "name", "."},  {"//x", "x", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
    EXPECT_EQ(dirName(c.in), c.dir) << c.in;
  }
  EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(joinPath("", "b"), "b");
}
#endif

TEST(Crypto, KnownDigestsAndEncodings) {
  Sha256 h;
  h.update("ab");
  h.update("c");
  EXPECT_EQ(h.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  struct {
    std::string in, out;
  } b64[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}};
  for (const auto& c : b64) EXPECT_EQ(base64Encode(c.in), c.out);
  // Long input: no line breaks inside.
  EXPECT_EQ(base64Encode(std::string(3000, 'a')).find('\n'), std::string::npos);
  unsigned char a[16] = {}, b[16] = {};
  ASSERT_TRUE(randomBytes(a, sizeof a));
  ASSERT_TRUE(randomBytes(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
}  // namespace korvel::platform
