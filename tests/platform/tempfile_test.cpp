/*
 * Creates temporary files and checks where they land, how their names follow the pattern, who may
 * read them and how they behave once closed. Each test first points the platform's environment
 * variable at a directory it controls, because the location is taken from there. The functions
 * return an Error that is true on failure, so ASSERT_FALSE means success.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>

#include "platform/fs.h"
#include "platform/paths.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace korvel::platform {
namespace {

using korvel::testing::ScopedEnv;
using korvel::testing::TempHome;

// The variable that names the temporary directory.
#ifdef _WIN32
constexpr const char* kTmpVar = "TMP";
#else
constexpr const char* kTmpVar = "TMPDIR";
#endif

TEST(CreateTempFile, NewPrivateFileNamedFromThePattern) {
  TempHome home;
  ScopedEnv tmp(kTmpVar, home.path());
#ifndef _WIN32
  // With no umask to hide extra bits, the 0600 checked below has to come from the creating call
  // itself. The umask belongs to the whole process, so it is put back right after.
  mode_t oldMask = ::umask(0);  // the file is private whatever the umask
#endif

  WritableFile a, b;
  ASSERT_FALSE(createTempFile("korvel-update-*", a));
  ASSERT_FALSE(createTempFile("pre-*.bin", b));
#ifndef _WIN32
  ::umask(oldMask);
#endif

  EXPECT_EQ(dirName(a.path()), home.path());
  const std::string an = baseName(a.path()), bn = baseName(b.path());
  EXPECT_EQ(an.rfind("korvel-update-", 0), 0u) << an;
  // The `*` is replaced by 12 characters.
  EXPECT_EQ(an.size(), std::string("korvel-update-").size() + 12) << an;
  EXPECT_EQ(bn.rfind("pre-", 0), 0u) << bn;
  EXPECT_TRUE(bn.ends_with(".bin")) << bn;
  // Compares just those 12 characters: `korvel-update-` is 14 long and `pre-` is 4.
  EXPECT_NE(an.substr(14), bn.substr(4, 12));

#ifndef _WIN32  // POSIX modes; Windows files take the directory's access rights
  struct stat st {};
  ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777u, 0600u);
#endif

  ASSERT_FALSE(a.write("hello "));
  ASSERT_FALSE(a.write("world"));
  ASSERT_FALSE(a.sync());
  ASSERT_FALSE(a.close());
  EXPECT_FALSE(a.isOpen());
  EXPECT_TRUE(a.close());  // closing twice is reported, not repeated
  EXPECT_TRUE(a.write("late"));
  EXPECT_EQ(korvel::testing::readFile(a.path()), "hello world");
}

#ifndef _WIN32  // Windows has no /tmp: GetTempPathW falls back to other places
TEST(CreateTempFile, UsesTmpOnlyWhenTmpdirIsUnsetOrEmpty) {
  {
    ScopedEnv unset("TMPDIR", std::nullopt);
    EXPECT_EQ(tempDir(), "/tmp");
  }
  {
    ScopedEnv empty("TMPDIR", "");
    EXPECT_EQ(tempDir(), "/tmp");
  }
}
#else
TEST(CreateTempFile, TempDirComesFromTmpWithoutTrailingSeparator) {
  TempHome home;
  {
    ScopedEnv tmp(kTmpVar, home.path() + "\\");
    EXPECT_EQ(tempDir(), home.path());
  }
  // Without TMP, TEMP is next.
  ScopedEnv noTmp(kTmpVar, std::nullopt);
  ScopedEnv temp("TEMP", home.at("t"));
  EXPECT_EQ(tempDir(), home.at("t"));
}
#endif

TEST(CreateTempFile, MissingTempDirIsAnErrorNamingThePath) {
  TempHome home;
  ScopedEnv missing(kTmpVar, home.at("gone"));
  WritableFile f;
  Error err = createTempFile("x-*", f);
  ASSERT_TRUE(err);
  EXPECT_FALSE(f.isOpen());
  // Only the start is compared, since the characters after `x-` cannot be known.
  EXPECT_EQ(err.message().rfind("open " + joinPath(home.at("gone"), "x-"), 0), 0u) << err.message();
}

}  // namespace
}  // namespace korvel::platform
