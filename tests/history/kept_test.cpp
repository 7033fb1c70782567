/*
 * Follows a session from its .jsonl file to a compressed copy under .korvel/kept and back again.
 * keepSessionFile makes the copy, listKept finds copies by session id, and a scan renews outdated
 * ones and lists sessions whose own file is gone. putBackKept restores the file, and letGoKept
 * moves the copy to the trash. The modification time ties a copy to its file, so the tests set
 * times explicitly. Home builds the store that they share in layout, with a fresh one in each test
 * that scans.
 */
#include "history/kept.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "history/favorites.h"
#include "history/scan.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace korvel::history {
namespace {

using korvel::testing::ScopedEnv;
using korvel::testing::TempHome;
using korvel::testing::writeFile;

// A fixed time in the past: a copy that merely got the time of its writing could not match it by
// accident.
constexpr std::int64_t kLongAgo = 1700000000;

// One user message as a complete line of the session file. The text goes into the JSON unescaped,
// so it must hold no quotes or backslashes.
std::string line(const std::string& id, const std::string& text) {
  return R"({"type":"user","cwd":"/w/a","sessionId":")" + id +
         R"(","timestamp":"2026-03-01T10:00:00Z","message":{"role":"user","content":")" + text +
         "\"}}\n";
}

// A home with a session store, its own trash and claude's store folder
// "-w-a".
struct Home {
  TempHome home;
  // Declared after home because its value is built from it; members are destroyed in reverse, so
  // the variable is restored before the home goes. XDG_DATA_HOME decides where the desktop trash
  // lies, which keeps trashed files inside the temporary home.
  ScopedEnv xdg{"XDG_DATA_HOME", home.at("data")};
  std::string store() const { return home.at(".claude/projects"); }
  std::string file(const std::string& id) const { return home.at(".claude/projects/-w-a/" + id + ".jsonl"); }
  std::string copy(const std::string& id) const {
    return home.at(".korvel/kept/-w-a/" + id + ".jsonl.zst");
  }

  // The time is set after the write, since writing would move it to the present.
  std::string add(const std::string& id, const std::string& text, std::int64_t mtime = kLongAgo) {
    const std::string f = file(id);
    writeFile(f, line(id, text));
    EXPECT_FALSE(platform::setModTime(f, {mtime, 0}));
    return f;
  }
  // A test may scan several times in one process and change files in between, so what earlier
  // scans remembered is dropped first. The default options also keep starred sessions.
  ScanResult scan(ScanOptions opts = {}) {
    forgetFilesWithoutSession();
    return scanProjects(home.path(), nullptr, opts);
  }
};

// Gives null for a session that is not listed, so tests check the result before using it or rely
// on its being there.
SessionPtr find(const ScanResult& r, const std::string& id) {
  for (const auto& p : r.projects)
    for (const auto& s : p->Sessions)
      if (s->ID == id) return s;
  return nullptr;
}

platform::FileTime mtimeOf(const std::string& path) {
  platform::FileTime t;
  EXPECT_FALSE(platform::modTime(path, t)) << path;
  return t;
}

TEST(Kept, CompressionRoundTripsAndRefusesDamage) {
  const std::string text = line("x", "hello") + std::string(100000, 'a') + "\n";
  std::string packed, back;
  ASSERT_FALSE(compressBytes(text, packed));
  // The long run of one letter makes up nearly all of the text, so a tenth is a generous bound.
  EXPECT_LT(packed.size(), text.size() / 10);
  ASSERT_FALSE(decompressBytes(packed, back));
  EXPECT_EQ(back, text);
  // Cut short, emptied, or not zstd at all: an error, and nothing handed out.
  for (const std::string& bad :
       {packed.substr(0, packed.size() / 2), packed.substr(0, packed.size() - 1), std::string(),
        std::string("{\"type\":\"user\"}\n")}) {
    // Filled beforehand, so that the check for emptiness proves the output is cleared on failure
    // and not just left untouched.
    back = "left over";
    EXPECT_TRUE(decompressBytes(bad, back)) << bad.size();
    EXPECT_TRUE(back.empty());
  }
}

TEST(Kept, KeepWritesACompressedCopyWithTheFilesTimeAndPutsItBack) {
  Home h;
  const std::string f = h.add("s1", "keep me");
  ASSERT_FALSE(keepSessionFile(h.home.path(), "-w-a", "s1", f));
  EXPECT_EQ(mtimeOf(h.copy("s1")), (platform::FileTime{kLongAgo, 0}));
#ifndef _WIN32
  unsigned mode = 0;
  ASSERT_FALSE(platform::fileMode(h.copy("s1"), mode));
  EXPECT_EQ(mode, 0600u);
  ASSERT_FALSE(platform::fileMode(h.home.at(".korvel/kept/-w-a"), mode));
  EXPECT_EQ(mode, 0700u);
  ASSERT_FALSE(platform::fileMode(h.home.at(".korvel/kept"), mode));
  EXPECT_EQ(mode, 0700u);
#endif
  auto kept = listKept(h.home.path());
  ASSERT_EQ(kept.size(), 1u);
  const KeptCopy& c = kept.at("s1");
  EXPECT_EQ(c.folder, "-w-a");
  EXPECT_FALSE(copyIsStale(c, {kLongAgo, 0}));
  // The smallest step in the second part of the time is enough to make the copy stale, so a change
  // within the same second is not missed.
  EXPECT_TRUE(copyIsStale(c, {kLongAgo, 1}));

  // Put back only where the file is missing.
  bool restored = true;
  // The flag starts as true so that the call has to clear it. A file already in place is no error;
  // it is left alone and reported as not restored.
  ASSERT_FALSE(putBackKept(h.store(), c, restored));
  EXPECT_FALSE(restored);
  ASSERT_FALSE(platform::removeFile(f));
  ASSERT_FALSE(putBackKept(h.store(), c, restored));
  EXPECT_TRUE(restored);
  EXPECT_EQ(korvel::testing::readFile(f), line("s1", "keep me"));
  // The file gets its old time back along with its bytes, so it still matches the copy and does
  // not count as changed.
  EXPECT_EQ(mtimeOf(f), (platform::FileTime{kLongAgo, 0}));
}

TEST(Kept, AKeptSessionWhoseFileIsGoneIsListedFromItsCopy) {
  Home h;
  const std::string f = h.add("s1", "the kept one");
  h.add("s2", "another");
  ASSERT_FALSE(keepSessionFile(h.home.path(), "-w-a", "s1", f));
  ScanResult r = h.scan();
  ASSERT_TRUE(find(r, "s1"));
  // Kept says that a copy exists, KeptOnly that the session's own file is missing as well. With
  // the file still there, the first holds without the second.
  EXPECT_TRUE(find(r, "s1")->Kept);
  EXPECT_FALSE(find(r, "s1")->KeptOnly);
  EXPECT_FALSE(find(r, "s2")->Kept);

  // claude deletes it: it stays, read from korvel's plain copy.
  ASSERT_FALSE(platform::removeFile(f));
  r = h.scan();
  SessionPtr s = find(r, "s1");
  ASSERT_TRUE(s) << "the kept session is still listed";
  EXPECT_TRUE(s->Kept);
  EXPECT_TRUE(s->KeptOnly);
  EXPECT_EQ(s->FirstMsg, "the kept one");
  EXPECT_EQ(s->Cwd, "/w/a");
  // The path must name the unpacked copy, because readers of FilePath expect plain lines and the
  // kept file is compressed.
  EXPECT_TRUE(isOpenCopy(h.home.path(), s->FilePath)) << s->FilePath;
  EXPECT_EQ(korvel::testing::readFile(s->FilePath), line("s1", "the kept one"));
  EXPECT_TRUE(s->ModTime.sameInstant(Instant{kLongAgo, 0, 0}));

  // Put back, it is read from its own file again.
  bool restored = false;
  ASSERT_FALSE(putBackKept(h.store(), listKept(h.home.path()).at("s1"), restored));
  r = h.scan();
  s = find(r, "s1");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->KeptOnly);
  EXPECT_EQ(s->FilePath, f);
}

TEST(Kept, TheCopyIsMadeAgainWhenItsFileChanges) {
  Home h;
  const std::string f = h.add("s1", "first words");
  ASSERT_FALSE(keepSessionFile(h.home.path(), "-w-a", "s1", f));
  writeFile(f, line("s1", "first words") + line("s1", "later words"));
  ASSERT_FALSE(platform::setModTime(f, {kLongAgo + 60, 0}));
  // The scan is run for its side effect: it notices that the file's time differs from the copy's
  // and packs the file again. This must happen before the file is removed, as afterwards the later
  // words would be lost.
  h.scan();
  EXPECT_EQ(mtimeOf(h.copy("s1")), (platform::FileTime{kLongAgo + 60, 0}));
  ASSERT_FALSE(platform::removeFile(f));
  SessionPtr s = find(h.scan(), "s1");
  ASSERT_TRUE(s);
  // Both messages are counted from the renewed copy; the first copy held one.
  EXPECT_EQ(s->MsgCount, 2);
  EXPECT_EQ(korvel::testing::readFile(s->FilePath),
            line("s1", "first words") + line("s1", "later words"));
}

TEST(Kept, StarredSessionsAreKeptUnlessTurnedOff) {
  Home h;
  h.add("s1", "starred");
  h.add("s2", "not starred");
  ASSERT_FALSE(updateFavorites(h.home.path(), {{"s1", true}}).write.error);

  // This scan has to come first: the default one below makes the very copy whose absence is
  // checked here.
  h.scan({.keepStarred = false});
  EXPECT_TRUE(listKept(h.home.path()).empty());

  ScanResult r = h.scan();
  auto kept = listKept(h.home.path());
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.count("s1"));
  EXPECT_TRUE(find(r, "s1")->Kept);
  EXPECT_FALSE(find(r, "s2")->Kept);
}

TEST(Kept, ADamagedCopyIsToldAndItsSessionLeftOut) {
  Home h;
  const std::string f = h.add("s1", "to be damaged");
  h.add("s2", "fine");
  ASSERT_FALSE(keepSessionFile(h.home.path(), "-w-a", "s1", f));
  ASSERT_FALSE(platform::removeFile(f));
  const std::string packed = korvel::testing::readFile(h.copy("s1"));
  writeFile(h.copy("s1"), packed.substr(0, packed.size() / 2));
  // With the old time put back, the content alone gives the damage away. The original is already
  // removed, so the scan has to read the copy.
  ASSERT_FALSE(platform::setModTime(h.copy("s1"), {kLongAgo, 0}));

  ScanResult r = h.scan();
  EXPECT_FALSE(find(r, "s1"));
  EXPECT_TRUE(find(r, "s2"));
  // One damaged copy costs one notice and its own session; the scan goes on and still lists s2.
  ASSERT_EQ(r.notices.size(), 1u);
  EXPECT_NE(r.notices[0].find("kept session s1 not read"), std::string::npos) << r.notices[0];
  EXPECT_NE(r.notices[0].find("damaged copy"), std::string::npos) << r.notices[0];
  // The copy is left as it is, for the user to look at.
  EXPECT_EQ(korvel::testing::readFile(h.copy("s1")), packed.substr(0, packed.size() / 2));
}

TEST(Kept, KeptSessionsAreListedWithoutAStore) {
  Home h;
  const std::string f = h.add("s1", "all that is left");
  ASSERT_FALSE(keepSessionFile(h.home.path(), "-w-a", "s1", f));
  // Removes the whole .claude directory, not just the session's file, so a missing store must not
  // end the scan before the kept copies are looked at.
  std::filesystem::remove_all(h.home.at(".claude"));
  SessionPtr s = find(h.scan(), "s1");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->KeptOnly);
}

#ifndef _WIN32
// Wine's Recycle Bin cannot be checked from here; the trash itself is tested
// in the platform tests.
TEST(Kept, LettingGoMovesTheCopyToTheTrash) {
  Home h;
  const std::string f = h.add("s1", "let go");
  ASSERT_FALSE(keepSessionFile(h.home.path(), "-w-a", "s1", f));
  ASSERT_FALSE(platform::removeFile(f));
  // This scan unpacks the plain copy, since the original is gone. Letting go has to clear away
  // both: the compressed copy goes to the trash and the plain one must not stay behind.
  const std::string open = find(h.scan(), "s1")->FilePath;
  ASSERT_TRUE(platform::fileExists(open));
  ASSERT_FALSE(letGoKept(h.home.path(), listKept(h.home.path()).at("s1")));
  EXPECT_FALSE(platform::fileExists(h.copy("s1")));
  EXPECT_FALSE(platform::fileExists(open));
  EXPECT_TRUE(platform::fileExists(h.home.at("data/Trash/files/s1.jsonl.zst")));
  // No original, no kept copy and no plain copy remain, so there is nothing left to list the
  // session from.
  EXPECT_FALSE(find(h.scan(), "s1"));
}
#endif

}  // namespace
}  // namespace korvel::history
