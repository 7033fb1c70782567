// The file services on Windows: drive and UNC path names, UTF-8 names under
// a home whose path holds CJK characters and spaces, share modes, and what
// stands in for POSIX modes.
#ifdef _WIN32
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "platform/fs.h"
#include "platform/paths.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace korvel::platform {
namespace {

using testing::ScopedEnv;
using testing::TempHome;

std::filesystem::path u8path(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string utf8Of(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The names in `dir` as the C++ library sees them (through the wide API).
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(u8path(dir)))
    names.insert(utf8Of(e.path().filename()));
  return names;
}

TEST(WindowsPaths, DriveUncAndMixedSeparators) {
  struct {
    std::string in, base, dir;
  } cases[] = {
      {"C:\\Users\\me\\file.txt", "file.txt", "C:\\Users\\me"},
      {"C:\\Users\\me\\", "me", "C:\\Users\\me"},
      {"C:/Users/me/a.jsonl", "a.jsonl", "C:/Users/me"},
      {"C:\\Users/me\\a", "a", "C:\\Users/me"},
      {"C:\\a", "a", "C:\\"},
      {"C:\\", "C:\\", "C:\\"},
      {"C:", "C:", "C:"},
      {"C:x", "x", "C:"},
      {"\\a", "a", "\\"},
      {"\\", "\\", "\\"},
      {"\\\\server\\share\\dir\\f", "f", "\\\\server\\share\\dir"},
      {"\\\\server\\share\\f", "f", "\\\\server\\share\\"},
      {"\\\\?\\C:\\x\\y", "y", "\\\\?\\C:\\x"},
      {"\\\\?\\C:\\x", "x", "\\\\?\\C:\\"},
      {"", ".", "."},
      {"name", "name", "."},
      {"张三 korvel\\会话.jsonl", "会话.jsonl", "张三 korvel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
    EXPECT_EQ(dirName(c.in), c.dir) << c.in;
  }
  struct {
    std::string a, b, out;
  } joins[] = {
      {"C:\\a", "b", "C:\\a\\b"},
      {"C:\\a\\", "\\b", "C:\\a\\b"},
      {"C:/a/", "/b", "C:/a/b"},
      {"C:\\", "b", "C:\\b"},
      {"", "b", "b"},
      {"a", "b/c", "a\\b/c"},
  };
  for (const auto& j : joins) EXPECT_EQ(joinPath(j.a, j.b), j.out) << j.a << " + " << j.b;
  EXPECT_EQ(pathSeparator(), '\\');
}

TEST(WindowsPaths, HomeFromUserProfileElseTheProfileFolder) {
  {
    ScopedEnv profile("USERPROFILE", "D:\\Users\\张三 korvel");
    EXPECT_EQ(homeDir(), "D:\\Users\\张三 korvel");
  }
  for (std::optional<std::string> v :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv profile("USERPROFILE", v);
    auto h = homeDir();  // from the shell's known folder instead
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->empty());
    EXPECT_NE(*h, "D:\\Users\\张三 korvel");
    EXPECT_TRUE(std::filesystem::is_directory(u8path(*h))) << *h;
  }
}

TEST(WindowsPaths, EnvironmentIsUtf8AndTellsEmptyFromUnset) {
  ScopedEnv set("KORVEL_TEST_VAR", "值 ✓ 😀");
  EXPECT_EQ(getEnv("KORVEL_TEST_VAR"), "值 ✓ 😀");
  {
    ScopedEnv empty("KORVEL_TEST_VAR", "");
    EXPECT_EQ(getEnv("KORVEL_TEST_VAR"), "");
  }
  ScopedEnv unset("KORVEL_TEST_VAR", std::nullopt);
  EXPECT_EQ(getEnv("KORVEL_TEST_VAR"), std::nullopt);
  EXPECT_EQ(getEnv("korvel_test_var"), std::nullopt);
  ScopedEnv longValue("KORVEL_TEST_VAR", std::string(5000, 'x'));  // past the first buffer
  EXPECT_EQ(getEnv("KORVEL_TEST_VAR"), std::string(5000, 'x'));
}

TEST(WindowsPaths, ExecutablePathIsThisProgram) {
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->ends_with(".exe")) << *exe;
  EXPECT_TRUE(std::filesystem::is_regular_file(u8path(*exe))) << *exe;
}

// A Claude store under a home whose path has CJK characters and spaces:
// every name korvel writes, lists and reads is exactly the UTF-8 it was given.
TEST(WindowsFs, UnicodeHomeAndStoreRoundTrip) {
  TempHome home("-张三 korvel");
  ASSERT_EQ(homeDir(), home.path());
  const std::string store = joinPath(*homeDir(), ".claude\\projects\\C--Users-张三-my proj");
  ASSERT_FALSE(makeDirs(store));
  const std::string names[] = {"会话 1.jsonl", "😀 emoji.jsonl", "plain.jsonl"};
  for (const auto& n : names) {
    ASSERT_FALSE(writeFileAtomic(joinPath(store, n), "{\"名\":\"" + n + "\"}\n")) << n;
  }
  ASSERT_FALSE(makeDirs(joinPath(store, "子目录")));

  // The wide names on disk are the intended characters, seen independently
  // of korvel's conversions.
  EXPECT_EQ(namesIn(store),
            (std::set<std::string>{"会话 1.jsonl", "😀 emoji.jsonl", "plain.jsonl", "子目录"}));

  std::vector<DirEntry> entries;
  ASSERT_FALSE(listDir(store, entries));
  std::set<std::string> listed;
  for (const auto& e : entries) {
    listed.insert(e.name);
    EXPECT_EQ(e.kind, e.name == "子目录" ? EntryKind::Directory : EntryKind::File) << e.name;
  }
  EXPECT_EQ(listed, namesIn(store));

  std::vector<DirEntryTime> timed;
  ASSERT_FALSE(listDirTimes(store, timed, [](std::string_view name, EntryKind kind) {
    return kind == EntryKind::File && name.ends_with(".jsonl");
  }));
  ASSERT_EQ(timed.size(), 3u);
  for (const auto& e : timed) {
    const std::string path = joinPath(store, e.name);
    std::string got;
    ASSERT_FALSE(readFile(path, got)) << e.name;
    EXPECT_EQ(got, "{\"名\":\"" + e.name + "\"}\n");
    ASSERT_TRUE(e.hasModTime);
    FileTime mt;
    ASSERT_FALSE(modTime(path, mt));
    EXPECT_EQ(mt, e.modTime) << e.name;
    FileIdentity id;
    ASSERT_FALSE(fileIdentity(path, id));
    EXPECT_EQ(id.size, static_cast<std::int64_t>(got.size()));
    EXPECT_EQ(id.mtime, mt);
    EXPECT_TRUE(fileExists(path));
    InputFile in;
    ASSERT_FALSE(in.open(path)) << e.name;
    char buf[256];
    EXPECT_EQ(in.read(buf, sizeof buf), static_cast<long long>(got.size()));
  }
}

TEST(WindowsFs, AtomicWriteRefusedByAnOpenTargetKeepsTheOldFile) {
  TempHome home("-张三 korvel");
  const std::string path = home.at("favorites.json");
  ASSERT_FALSE(writeFileAtomic(path, "old"));
  {
    // The C runtime opens files without sharing them for deletion, so the
    // target cannot be replaced while this stream is open.
    std::ifstream holder(u8path(path), std::ios::binary);
    ASSERT_TRUE(holder.is_open());
    Error err = writeFileAtomic(path, "new");
    EXPECT_TRUE(err);
    EXPECT_NE(err.message().find("favorites.json"), std::string::npos) << err.message();
  }
  std::string got;
  ASSERT_FALSE(readFile(path, got));
  EXPECT_EQ(got, "old");
  EXPECT_EQ(namesIn(home.path()), std::set<std::string>{"favorites.json"});  // no temporary left
  // Once it is closed the replace goes through.
  ASSERT_FALSE(writeFileAtomic(path, "new"));
  ASSERT_FALSE(readFile(path, got));
  EXPECT_EQ(got, "new");
}

// Whether this system renames over a file that is open elsewhere (a rename
// with POSIX semantics, Windows 10 1607 on NTFS): tried on two scratch files.
bool systemHasPosixRename(const std::string& dir) {
  const std::wstring from = u8path(joinPath(dir, "probe-from")).wstring();
  const std::wstring to = u8path(joinPath(dir, "probe-to")).wstring();
  testing::writeFile(joinPath(dir, "probe-from"), "a");
  testing::writeFile(joinPath(dir, "probe-to"), "b");
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE held =
      CreateFileW(to.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  struct {
    DWORD flags;
    HANDLE root;
    DWORD length;
    WCHAR name[MAX_PATH];
  } info{0x1 | 0x2, nullptr, static_cast<DWORD>(to.size() * sizeof(wchar_t)), {}};
  bool ok = false;
  if (held != INVALID_HANDLE_VALUE && h != INVALID_HANDLE_VALUE && to.size() < MAX_PATH) {
    std::copy(to.begin(), to.end(), info.name);
    ok =
        SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22 /* RenameInfoEx */),
                                   &info, sizeof info) != 0;
  }
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  DeleteFileW(from.c_str());
  DeleteFileW(to.c_str());
  return ok;
}

// A reader that shares the file for deleting, as every reader here does,
// does not stop the replace: it goes on reading the old bytes, and whoever
// opens the name afterwards reads the new ones.
TEST(WindowsFs, AtomicWriteReplacesAFileThatAReaderHolds) {
  TempHome home("-张三 korvel");
  // Without that rename (Wine 8, FAT volumes) the writer can only wait for
  // the reader, which the next test shows.
  if (!systemHasPosixRename(home.path())) GTEST_SKIP() << "no POSIX-semantics rename here";
  const std::string path = home.at("cache.json");
  ASSERT_FALSE(writeFileAtomic(path, "old bytes"));
  InputFile reader;
  ASSERT_FALSE(reader.open(path));
  Error err = writeFileAtomic(path, "new");
  ASSERT_FALSE(err) << err.message();
  char buf[64];
  const long long n = reader.read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max(n, 0LL))), "old bytes");
  reader.close();
  std::string got;
  ASSERT_FALSE(readFile(path, got));
  EXPECT_EQ(got, "new");
  EXPECT_EQ(namesIn(home.path()), std::set<std::string>{"cache.json"});  // no temporary left
}

// A holder that does not share the file for deleting (the C runtime's
// streams) blocks the replace only while it holds the file: the writer
// waits it out.
TEST(WindowsFs, AtomicWriteWaitsOutABriefHoldOfTheTarget) {
  TempHome home;
  const std::string path = home.at("favorites.json");
  ASSERT_FALSE(writeFileAtomic(path, "old"));
  std::promise<bool> opened;
  std::thread holder([&] {
    std::ifstream in(u8path(path), std::ios::binary);
    opened.set_value(in.is_open());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  const bool held = opened.get_future().get();
  Error err = writeFileAtomic(path, "new");
  holder.join();
  ASSERT_TRUE(held);
  ASSERT_FALSE(err) << err.message();
  std::string got;
  ASSERT_FALSE(readFile(path, got));
  EXPECT_EQ(got, "new");
  EXPECT_EQ(namesIn(home.path()), std::set<std::string>{"favorites.json"});
}

// korvel reads session files while claude appends to them and renames them:
// its reads share the file for writing and deleting.
TEST(WindowsFs, OpenReaderLetsTheWriterAppendAndRename) {
  TempHome home;
  const std::string a = home.at("s.jsonl"), b = home.at("renamed.jsonl");
  testing::writeFile(a, "line 1\n");
  InputFile in;
  ASSERT_FALSE(in.open(a));
  {
    std::ofstream app(u8path(a), std::ios::binary | std::ios::app);
    ASSERT_TRUE(app.is_open());
    app << "line 2\n";
  }
  ASSERT_FALSE(renamePath(a, b));
  char buf[64];
  long long n = in.read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max(n, 0LL))), "line 1\nline 2\n");
  EXPECT_FALSE(fileExists(a));
  EXPECT_TRUE(fileExists(b));
}

TEST(WindowsFs, InputFileRefusesAllButRegularFiles) {
  TempHome home;
  ASSERT_FALSE(makeDirs(home.at("dir")));
  testing::NamedPipe pipe;
  const std::string refused[] = {home.at("dir"), pipe.path(), "NUL", home.at("missing")};
  for (const auto& p : refused) {
    InputFile f;
    EXPECT_TRUE(f.open(p)) << p;
    EXPECT_FALSE(f.isOpen()) << p;
  }
}

TEST(WindowsFs, ModesMapToTheReadOnlyAttribute) {
  TempHome home;
  testing::writeFile(home.at("src.bin"), "payload");
  struct {
    std::string dst;
    std::optional<unsigned> mode;
    unsigned reported;
  } cases[] = {
      {"plain.bin", std::nullopt, 0644}, {"ro.bin", 0444, 0444}, {"rw.bin", 0600, 0644},
      {"tool.exe", 0755, 0755},          {"ro.exe", 0555, 0555},
  };
  for (const auto& c : cases) {
    const std::string dst = home.at(c.dst);
    ASSERT_FALSE(copyFile(home.at("src.bin"), dst, c.mode)) << c.dst;
    EXPECT_EQ(testing::readFile(dst), "payload");
    unsigned mode = 0;
    ASSERT_FALSE(fileMode(dst, mode)) << c.dst;
    EXPECT_EQ(mode, c.reported) << c.dst;
    // Independently: the C runtime sees the same read-only state.
    auto perms = std::filesystem::status(u8path(dst)).permissions();
    EXPECT_EQ((perms & std::filesystem::perms::owner_write) != std::filesystem::perms::none,
              (c.reported & 0200u) != 0)
        << c.dst;
  }
  unsigned dirMode = 0;
  ASSERT_FALSE(fileMode(home.path(), dirMode));
  EXPECT_EQ(dirMode, 0755u);
  // writeFileAtomic's mode decides the same attribute.
  ASSERT_FALSE(writeFileAtomic(home.at("locked.json"), "x", 0444));
  unsigned m = 0;
  ASSERT_FALSE(fileMode(home.at("locked.json"), m));
  EXPECT_EQ(m, 0444u);
}

TEST(WindowsFs, LongPathsWork) {
  TempHome home;
  std::string dir = home.path();
  for (int i = 0; i < 6; ++i) dir = joinPath(dir, std::string(50, static_cast<char>('a' + i)));
  ASSERT_GT(dir.size(), 300u);
  ASSERT_FALSE(makeDirs(dir));
  const std::string path = joinPath(dir, "会话.jsonl");
  ASSERT_FALSE(writeFileAtomic(path, "deep"));
  std::string got;
  ASSERT_FALSE(readFile(path, got));
  EXPECT_EQ(got, "deep");
  std::vector<DirEntry> entries;
  ASSERT_FALSE(listDir(dir, entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "会话.jsonl");
  FileIdentity id;
  EXPECT_FALSE(fileIdentity(path, id));
  ASSERT_FALSE(removeFile(path));
  EXPECT_FALSE(fileExists(path));
}

}  // namespace
}  // namespace korvel::platform
#endif  // _WIN32
