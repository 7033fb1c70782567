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
  // Why a run of `claude` made no summary, for the status line ("claude:
  // Not logged in"), or why it could not be started; empty when it made
  // one, or when the session had nothing to summarise.
  std::string failure = {};
};

// The instruction put before the messages (302 bytes of UTF-8, ending in a
// blank line).
extern const std::string_view kSummaryInstruction;

// Never fails: every failure gives an empty summary. Runs `claude` from PATH;
// a non-empty `model` is passed as "--model", `model` after the other
// arguments (empty: claude's own default, and no such arguments). A run that
// was made and gave no summary is remembered in the summary failures of the
// current home (see summary_failures.h), with the file as it was read.
SummaryResult generateAISummary(const std::string& filePath, const std::string& model = {});

// The line that says why a finished run gave no summary: "claude: " and,
// for a run that failed, the first non-blank line of what it wrote to
// standard error, else of its standard output, else its exit status; for a
// time-out or an answer without a summary, a line that says so. Cut to 200
// bytes.
std::string summaryFailureReason(const platform::CaptureResult& res);

// The run of `claude` that summarises `prompt`: "-p",
// "--no-session-persistence" (so the run leaves no session of its own in the
// store, which the next scan would summarise in turn), then "--model",
// `model` when one is set; the prompt goes on its standard input, never on
// its command line.
platform::SpawnRequest summaryRequest(std::string prompt, const std::string& model);

// How much of each message a summary sends: a short summary needs no more,
// and every run is billed by its size.
inline constexpr std::size_t kMaxSummaryMessage = 2000;  // code points
inline constexpr std::string_view kCutMark = "…[cut]";

// `msg` when it has at most kMaxSummaryMessage code points; else its first
// kMaxSummaryMessage code points (bytes as they were) followed by kCutMark.
std::string cutSummaryMessage(std::string msg);

// "用户: <text>" for each of the first five user messages of the file, each
// cut by cutSummaryMessage, joined with line feeds; empty when there are none.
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
