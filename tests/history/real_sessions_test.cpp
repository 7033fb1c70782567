// The real session files written by claude (fixtures/real-sessions, see its
// SOURCES.md), scanned as one store.
//
// The expected values were derived once, independently of korvel's code, by
// a short Python script that reads each file whole, splits it at line feeds
// and applies the reading rules by hand (byte searches for the patterns,
// json.loads on the string taken, the 20-line queue-operation rule, the
// 500-line rule, the 1 MiB line limit); its output was pasted below.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "history/cache.h"
#include "history/rfc3339.h"
#include "history/scan.h"
#include "history/scanner.h"
#include "history/summary.h"
#include "platform/crypto.h"
#include "support/temp_home.h"

namespace korvel::history {
namespace {

namespace fs = std::filesystem;
using korvel::testing::TempHome;

struct Expected {
  const char* id;
  bool listed;  // gives a session with a working directory
  const char* cwd;
  const char* start;
  const char* end;
  int msgCount;
  const char* firstMsg;
  const char* awaySummary;
};

const Expected kFiles[] = {
#include "real_sessions_expected.inc"
};

std::string realDir() { return std::string(KORVEL_FIXTURES_DIR) + "/real-sessions"; }

std::string timeText(const char* text) {
  Instant t;
  if (!parseRFC3339(text, t)) return "unparsed";
  return formatRFC3339(t);
}

TEST(RealSessions, EveryFileGivesWhatItHolds) {
  ASSERT_TRUE(fs::is_directory(realDir())) << realDir();
  TempHome home;
  const fs::path store = home.at(".claude/projects/real");
  fs::create_directories(store);
  std::size_t copied = 0;
  for (const auto& e : fs::directory_iterator(realDir())) {
    fs::copy_file(e.path(), store / e.path().filename());
    if (e.path().extension() == ".jsonl") ++copied;
  }
  ASSERT_EQ(copied, std::size(kFiles));

  auto r = scanAllProjects();
  std::map<std::string, SessionPtr> got;
  for (const auto& p : r.projects) {
    for (const auto& s : p->Sessions) {
      EXPECT_EQ(p->Dir, s->Cwd);
      got[s->ID] = s;
    }
  }
  std::size_t listed = 0;
  for (const auto& want : kFiles) {
    SCOPED_TRACE(want.id);
    auto it = got.find(want.id);
    ASSERT_EQ(it != got.end(), want.listed);
    if (!want.listed) {
      EXPECT_EQ(r.updatedIDs.count(want.id), 0u);
      continue;
    }
    ++listed;
    const Session& s = *it->second;
    EXPECT_EQ(s.Cwd, want.cwd);
    EXPECT_EQ(formatRFC3339(s.StartTime), timeText(want.start));
    EXPECT_EQ(formatRFC3339(s.EndTime), timeText(want.end));
    EXPECT_EQ(s.MsgCount, want.msgCount);
    EXPECT_EQ(s.FirstMsg, want.firstMsg);
    EXPECT_EQ(s.AwaySummary, want.awaySummary);
    EXPECT_TRUE(s.CustomTitle.empty());  // no custom-title record in these files
    EXPECT_EQ(s.FilePath, (store / (std::string(want.id) + ".jsonl")).string());
    EXPECT_EQ(r.updatedIDs.count(want.id), 1u);
  }
  EXPECT_EQ(got.size(), listed);

  // A second scan answers every listed session from the cache, unchanged, and
  // remembers which files gave none: no file is opened.
  auto before = scanIOStats().filesOpened;
  auto again = scanAllProjects();
  EXPECT_EQ(scanIOStats().filesOpened - before, 0u);
  EXPECT_TRUE(again.updatedIDs.empty());
  for (const auto& p : again.projects) {
    for (const auto& s : p->Sessions) {
      const Session& first = *got.at(s->ID);
      EXPECT_EQ(s->Cwd, first.Cwd);
      EXPECT_EQ(s->FirstMsg, first.FirstMsg);
      EXPECT_EQ(s->MsgCount, first.MsgCount);
      EXPECT_TRUE(s->StartTime.sameInstant(first.StartTime));
      EXPECT_EQ(s->AwaySummary, first.AwaySummary);
    }
  }
}

struct ExpectedMessages {
  const char* id;
  int count;           // messages taken (at most 5)
  const char* sha256;  // of the whole messages text
};

// Derived by the same script: the first five user records with a message
// text, tool results and meta records included, joined as "用户: <text>".
const ExpectedMessages kMessages[] = {
#include "real_sessions_summary_expected.inc"
};

TEST(RealSessions, SummaryMessagesFromRealFiles) {
  ASSERT_EQ(std::size(kMessages), std::size(kFiles));
  for (const auto& want : kMessages) {
    SCOPED_TRACE(want.id);
    std::string msgs = extractMessagesForSummary(realDir() + "/" + want.id + ".jsonl");
    std::size_t count = 0;
    for (std::size_t at = msgs.find("用户: "); at != std::string::npos;
         at = msgs.find("用户: ", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, static_cast<std::size_t>(want.count));
    platform::Sha256 h;
    h.update(msgs);
    EXPECT_EQ(h.hexDigest(), want.sha256) << msgs.substr(0, 300);
  }
}

}  // namespace
}  // namespace korvel::history
