// Titles of sessions whose first message is only a wrapper claude put around
// what it added itself: the first message with words of the user is shown.
#include <gtest/gtest.h>

#include <filesystem>

#include "history/scanner.h"
#include "history/session.h"
#include "support/temp_home.h"

namespace korvel::history {
namespace {

TEST(UserWords, WrappersAloneHoldNone) {
  struct Case {
    const char* msg;
    bool words;
  } cases[] = {
      {"fix the login", true},
      {"<local-command-stdout></local-command-stdout>", false},
      {"<local-command-stdout>Set model to opus</local-command-stdout>", false},
      {"<ide_opened_file>The user opened the file /a/b.go in the IDE.</ide_opened_file>", false},
      {"<command-name>/clear</command-name>\n<command-message>clear</command-message>\n"
       "<command-args></command-args>",
       false},
      // A command's arguments are the user's own words.
      {"<command-name>/review</command-name><command-args>the auth code</command-args>", true},
      {"<ide_opened_file>x</ide_opened_file> and now fix it", true},
      {"  <system-reminder>be brief</system-reminder>  ", false},
      // Cut off by the first line's limit: what follows the tag is its own.
      {"<local-command-stdout>a long output that was cut...", false},
      // Not a wrapper: markup the user typed, or a lone bracket.
      {"<div> is not closed", true},
      {"a < b", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasUserWords(c.msg), c.words) << c.msg;
}

std::string user(const std::string& text) {
  return R"({"type":"user","cwd":"/w/x","sessionId":"s","timestamp":"2026-01-01T10:00:00Z","message":{"role":"user","content":")" +
         text + "\"}}\n";
}

TEST(UserWords, TheScannerFindsTheFirstMessageWithWords) {
  korvel::testing::TempHome home;
  struct Case {
    const char* name;
    std::string lines;
    std::string first, title, shown;
  } cases[] = {
      {"words first", user("plain question") + user("later"), "plain question", "",
       "plain question"},
      {"a wrapper first", user("<local-command-stdout></local-command-stdout>") + user("the real ask"),
       "<local-command-stdout></local-command-stdout>", "the real ask", "the real ask"},
      {"only wrappers", user("<ide_opened_file>f</ide_opened_file>"),
       "<ide_opened_file>f</ide_opened_file>", "", "<ide_opened_file>f</ide_opened_file>"},
  };
  for (const auto& c : cases) {
    const std::string path = home.at(std::string(c.name) + ".jsonl");
    korvel::testing::writeFile(path, c.lines);
    auto s = scanSessionFile(path, "s");
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->FirstMsg, c.first) << c.name;
    EXPECT_EQ(s->TitleMsg, c.title) << c.name;
    EXPECT_EQ(s->DisplayTitle(), c.shown) << c.name;
  }
}

}  // namespace
}  // namespace korvel::history
