// The real session files written by claude (fixtures/real-sessions, see its
// SOURCES.md), scanned as one store.
//
// The expected values are derived independently of korvel's code by
// derive_real_expected.py, which reads each file whole, splits it at line
// feeds and applies the reading rules by hand (byte searches for the
// patterns, json.loads on the string taken with lone surrogates and invalid
// bytes as U+FFFD, queue operations passed over, the 500-line rule, the
// 16 MiB line limit; a session has a working directory and a message); its
// output is in the .inc files.
#include <gtest/gtest.h>

#include <cctype>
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
  bool listed;  // gives a session: a working directory and a message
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
  // As claude lays them out: each file in the folder of its working
  // directory, every character but letters and digits made a '-'.
  std::map<std::string, fs::path> folderOf;
  for (const auto& want : kFiles) {
    std::string name = *want.cwd ? want.cwd : "/unknown";
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    }
    folderOf[std::string(want.id) + ".jsonl"] = home.at(".claude/projects/" + name);
  }
  std::size_t copied = 0;
  for (const auto& e : fs::directory_iterator(realDir())) {
    if (e.path().extension() != ".jsonl") continue;
    const fs::path folder = folderOf.at(e.path().filename().string());
    fs::create_directories(folder);
    fs::copy_file(e.path(), folder / e.path().filename());
    ++copied;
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
    EXPECT_EQ(s.FilePath, (folderOf.at(std::string(want.id) + ".jsonl") / (std::string(want.id) + ".jsonl")).string());
    EXPECT_EQ(r.updatedIDs.count(want.id), 1u);
  }
  EXPECT_EQ(got.size(), listed);
  // Conversations of claude 2.0.37 and later begin with queue operations:
  // these were once hidden.
  for (const char* id : {"7acd37a8-2745-4b58-a8a9-46164b22ad9e", "cb2e607c-c758-415a-8b45-c49e4631906a",
                         "tool_heavy", "2b4ed4c0-b905-41de-9238-273db3ec737a",
                         "94604a7b-062f-4369-bdf0-da948381c3e5"}) {
    EXPECT_EQ(got.count(id), 1u) << id;
  }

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
