/*
 * Changes session files in a temporary store and checks what a StoreWatch reports. The same tests
 * run against the system's own watch and the polling one, as both must give the same answers. A
 * wait blocks, so it runs on a second thread while the test thread makes the change; stop is what
 * releases a wait that sees nothing.
 */
#include "platform/watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "platform/fs.h"
#include "platform/paths.h"
#include "support/temp_home.h"

namespace korvel::platform {
namespace {

using testing::TempHome;
namespace fs = std::filesystem;

// Creates the file if it is missing. The stream is closed on return, so the text has been handed
// to the system by then.
void append(const std::string& path, const std::string& text) {
  std::ofstream out(fs::path(path), std::ios::binary | std::ios::app);
  out << text;
}

// A store with two folders, each holding one session file.
struct Store {
  // Must stay the first member: the paths below are built from it, in order of declaration.
  TempHome home;
  std::string root = home.at("projects");
  std::string a = joinPath(root, "-w-a");
  std::string b = joinPath(root, "-w-b");
  std::string old = joinPath(a, "old.jsonl");
  std::string other = joinPath(b, "other.jsonl");

  // The files exist before a watch is made, so they belong to its starting state and are not
  // changes.
  Store() {
    makeDirs(a);
    makeDirs(b);
    append(old, "{}\n");
    append(other, "{}\n");
  }
};

enum class Kind { System, Polling };

std::unique_ptr<StoreWatch> makeWatch(Kind kind, const std::string& root) {
  // A short interval, so that a change is noticed well within the 5 s that seen allows.
  if (kind == Kind::Polling) return pollStore(root, std::chrono::milliseconds(50));

  Error why;
  auto w = watchStore(root, why);
  // Only records the failure; the null pointer is still returned, so callers assert on it before
  // use.
  EXPECT_TRUE(w) << why.message();
  return w;
}

// Runs `change` while the watch waits, and returns what the wait saw; none
// when it saw nothing within a few seconds.
std::optional<StoreChanges> seen(StoreWatch& w, const std::function<void()>& change) {
  auto waiting = std::async(std::launch::async, [&] { return w.wait(); });
  // The wait is under way (or about to be: the system queues what comes
  // before it looks).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  change();
  if (waiting.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // The wait has to be ended before returning: the future of std::async blocks in its destructor
    // until the thread is done, which would hang the test.
    w.stop();
    waiting.get();
    return std::nullopt;
  }
  return waiting.get();
}

std::set<std::string> asSet(const StoreChanges& c) { return {c.files.begin(), c.files.end()}; }

class StoreWatchTest : public ::testing::TestWithParam<Kind> {};

TEST_P(StoreWatchTest, ReportsTheSessionFilesThatChanged) {
#ifdef _WIN32
  if (GetParam() == Kind::System) GTEST_SKIP() << "the system watch is not run under Wine";
#endif
  struct Case {
    const char* name;
    std::function<std::set<std::string>(Store&)> change;  // returns the files expected
  } cases[] = {
      {"created",
       [](Store& s) {
         const std::string f = joinPath(s.a, "new.jsonl");
         append(f, "{}\n");
         return std::set<std::string>{f};
       }},
      {"appended",
       [](Store& s) {
         append(s.other, "{\"more\":1}\n");
         return std::set<std::string>{s.other};
       }},
      {"renamed",
       [](Store& s) {
         const std::string to = joinPath(s.a, "moved.jsonl");
         EXPECT_FALSE(renamePath(s.old, to));
         // A rename counts as two changes: the old name is gone and the new one has come.
         return std::set<std::string>{s.old, to};
       }},
      {"removed",
       [](Store& s) {
         EXPECT_FALSE(removeFile(s.old));
         return std::set<std::string>{s.old};
       }},
      // Another file's change alone is no news: the wait goes on to the
      // session file written after it.
      {"other files passed over",
       [](Store& s) {
         append(joinPath(s.a, "notes.txt"), "x");
         // Ten polling intervals, so the change to notes.txt is met on its own and not together
         // with the session file's.
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
         append(s.old, "{}\n");
         return std::set<std::string>{s.old};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store and watch for each case, so that no change left from the one before is
    // reported.
    Store store;
    auto watch = makeWatch(GetParam(), store.root);
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->polling(), GetParam() == Kind::Polling);
    std::set<std::string> expected;
    // seen calls the change on this thread, so `expected` is set without a race and is ready when
    // it returns.
    auto got = seen(*watch, [&] { expected = c.change(store); });
    ASSERT_TRUE(got) << "no change seen";
    EXPECT_FALSE(got->everything);
    EXPECT_EQ(asSet(*got), expected);
  }
}

// A folder that comes with a session in it: the session is reported, or the
// store is to be read whole.
TEST_P(StoreWatchTest, AFolderThatComesIsNotMissed) {
#ifdef _WIN32
  if (GetParam() == Kind::System) GTEST_SKIP() << "the system watch is not run under Wine";
#endif
  Store store;
  auto watch = makeWatch(GetParam(), store.root);
  ASSERT_TRUE(watch);
  const std::string dir = joinPath(store.root, "-w-c");
  const std::string file = joinPath(dir, "first.jsonl");
  // The file may be written before the system watch follows the new folder. Its own event can then
  // be lost, which is why `everything` is accepted in place of the name.
  auto got = seen(*watch, [&] {
    makeDirs(dir);
    append(file, "{}\n");
  });
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->everything || asSet(*got).count(file)) << got->files.size();
}

TEST_P(StoreWatchTest, StopEndsAWaitWithNothing) {
#ifdef _WIN32
  if (GetParam() == Kind::System) GTEST_SKIP() << "the system watch is not run under Wine";
#endif
  Store store;
  auto watch = makeWatch(GetParam(), store.root);
  ASSERT_TRUE(watch);
  auto waiting = std::async(std::launch::async, [&] { return watch->wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  watch->stop();
  // A bounded wait comes first, so that a stop without effect is reported as a failure before
  // get() would block on it.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const StoreChanges got = waiting.get();
  EXPECT_TRUE(got.files.empty());
  EXPECT_FALSE(got.everything);
  // And every later wait.
  EXPECT_TRUE(watch->wait().files.empty());
}

// Makes each test above run once per kind; the lambda gives the runs readable names in place of
// numbers.
INSTANTIATE_TEST_SUITE_P(Kinds, StoreWatchTest, ::testing::Values(Kind::System, Kind::Polling),
                         [](const auto& info) {
                           return info.param == Kind::System ? "System" : "Polling";
                         });

TEST(StoreWatch, NoSystemWatchOfAFolderThatIsNotThere) {
  TempHome home;
  Error why;
  // Failure gives a null watch together with the reason, so a caller can tell that it needs
  // another way to follow the store.
  EXPECT_FALSE(watchStore(home.at("no/such/store"), why));
  EXPECT_TRUE(why);
}

}  // namespace
}  // namespace korvel::platform
