#pragma once
// AI summaries: `claude -p` summarises a session's first user messages; the
// result is stored in the session cache.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "history/session.h"
#include "platform/process.h"

namespace korvel::history {

struct SummaryResult {
  std::string summary;  // empty: no summary could be made
  std::vector<std::string> completed;
  std::vector<std::string> pending;
};

// The instruction put before the messages (302 bytes of UTF-8, ending in a
// blank line).
extern const std::string_view kSummaryInstruction;

// Never fails: every failure gives an empty result. Runs `claude` from PATH;
// a non-empty `model` is passed as "--model", `model` after the other
// arguments (empty: claude's own default, and no such arguments).
SummaryResult generateAISummary(const std::string& filePath, const std::string& model = {});

// The run of `claude` that summarises `prompt`: "-p", the prompt as one
// argument, "--no-session-persistence" (so the run leaves no session of its
// own in the store, which the next scan would summarise in turn), then
// "--model", `model` when one is set. Where `claude` is a batch file the
// prompt goes on the standard input instead (see isBatchProgram).
platform::SpawnRequest summaryRequest(std::string prompt, const std::string& model);

// "用户: <text>" for each of the first five user messages of the file,
// joined with line feeds; empty when there are none.
std::string extractMessagesForSummary(const std::string& path);

// Reads claude's answer: the cleaned text as the JSON summary record, or
// else as a plain-text summary.
SummaryResult parseSummaryAnswer(std::string_view answer);

// True for sessions that are themselves korvel's summary runs (their first
// user message is the instruction); they are never submitted.
bool isSummaryRun(const Session& s);

// Stores a summary into the session's existing cache entry (none is created).
void saveSummaryToCache(const std::string& sessionID, const std::string& summary,
                        const std::vector<std::string>& completed,
                        const std::vector<std::string>& pending);

// How long a summary run may take (30 s). Tests shorten it; a zero duration
// restores the default.
void setSummaryTimeoutForTesting(std::chrono::milliseconds timeout);

}  // namespace korvel::history
