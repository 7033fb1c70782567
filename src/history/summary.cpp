#include "history/summary.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "history/cache.h"
#include "history/scanner.h"
#include "history/summary_failures.h"
#include "history/summary_writer.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace korvel::history {

const std::string_view kSummaryInstruction =
    "分析以下Claude Code对话，用JSON输出：\n"
    "{\"summary\":\"20字内中文概括\",\"completed\":[\"已完成项1\",\"已完成项2\"],\"pending\":["
    "\"待办项1\"]}\n"
    "要求：summary 20字内概括；completed 已完成工作（每项≤30字）；pending "
    "未完成/待办（每项≤30字）。只输出JSON。\n"
    "\n";

namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{30000};
std::atomic<long long> gTimeoutMs{kDefaultTimeout.count()};

// An answer longer than this is not a summary; it is dropped whole.
constexpr std::size_t kMaxAnswer = 1024 * 1024;

constexpr std::string_view kFirstLine = "分析以下Claude Code对话";

// Drops every byte of `set` (ASCII only) from both ends.
std::string_view trimBytes(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view trimPrefix(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p ? s.substr(p.size()) : s;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool readStringList(const nlohmann::ordered_json& v, std::vector<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  std::vector<std::string> items;
  for (const auto& item : v) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return false;
    }
  }
  out = std::move(items);
  return true;
}

// The answer as the summary record {"summary","completed","pending"}; keys
// are matched without regard to ASCII case, later ones win, others are
// ignored, and a null leaves its field empty. False when the text is not a
// JSON object (or null) with values of these types.
bool decodeRecord(std::string_view text, SummaryResult& out) {
  auto j = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return false;
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto& v = it.value();
    if (equalFoldASCII(it.key(), "summary")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return false;
      out.summary = v.get<std::string>();
    } else if (equalFoldASCII(it.key(), "completed")) {
      if (!readStringList(v, out.completed)) return false;
    } else if (equalFoldASCII(it.key(), "pending")) {
      if (!readStringList(v, out.pending)) return false;
    }
  }
  return true;
}

}  // namespace

std::string cutSummaryMessage(std::string msg) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < kMaxSummaryMessage && i < msg.size(); ++n) utf8::decode(msg, i);
  if (i >= msg.size()) return msg;
  msg.resize(i);
  msg += kCutMark;
  return msg;
}

std::string extractMessagesForSummary(const std::string& path) {
  platform::InputFile file;
  if (file.open(path)) return {};
  LineReader reader(file);
  std::string out;
  int taken = 0;
  std::string_view line;
  // A line cut by the reader counts for what its head says.
  while (taken < 5 && reader.next(line)) {
    if (!hasType(line) || !matchType(line, "user")) continue;
    std::string msg = extractUserMsg(line);
    if (msg.empty()) continue;
    if (taken > 0) out += '\n';
    out += "用户: ";
    out += cutSummaryMessage(std::move(msg));
    ++taken;
  }
  countScanIO(reader);
  return out;
}

SummaryResult parseSummaryAnswer(std::string_view answer) {
  std::string_view text = utf8::trimSpace(answer);
  text = trimBytes(text, "`");
  text = trimPrefix(text, "json");
  text = utf8::trimSpace(text);

  SummaryResult rec;
  if (decodeRecord(text, rec)) {
    rec.summary = truncStr(rec.summary, 60);
    return rec;
  }
  std::string_view plain = trimBytes(text, "\"'`*");
  plain = trimPrefix(plain, "概括：");
  plain = trimPrefix(plain, "主题：");
  SummaryResult res;
  res.summary = truncStr(plain, 60);
  return res;
}

bool isSummaryRun(const Session& s) {
  return std::string_view(s.FirstMsg).substr(0, kFirstLine.size()) == kFirstLine;
}

platform::SpawnRequest summaryRequest(std::string prompt, const std::string& model) {
  platform::SpawnRequest req;
  req.program = "claude";
  // The prompt goes on the standard input, where `claude -p` reads it when
  // no prompt is given as an argument: a command line is limited in length
  // (128 KiB an argument on Linux, 32,767 characters on Windows), can be
  // read by every user of the machine, and npm's claude.cmd on Windows runs
  // through cmd.exe, which would read the text as commands.
  req.args = {"-p", "--no-session-persistence"};
  req.input = std::move(prompt);
  if (!model.empty()) {
    req.args.push_back("--model");
    req.args.push_back(model);
  }
  return req;
}

std::string summaryFailureReason(const platform::CaptureResult& res) {
  std::string line;
  if (res.timedOut) {
    line = "no answer within " + std::to_string(gTimeoutMs.load() / 1000) + " s";
  } else if (res.exitStatus == 0) {
    line = res.truncated ? "answer too long" : "no summary in its answer";
  } else {
    for (const std::string* text : {&res.err, &res.out}) {
      std::string_view rest = *text;
      while (line.empty() && !rest.empty()) {
        const std::size_t nl = rest.find('\n');
        line = std::string(utf8::trimSpace(rest.substr(0, nl)));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
      if (!line.empty()) break;
    }
    if (line.empty()) {
      line = res.exitStatus ? "exit status " + std::to_string(*res.exitStatus) : "ended without an exit status";
    }
  }
  constexpr std::size_t kMaxReason = 200;
  if (line.size() > kMaxReason) {
    std::size_t cut = kMaxReason;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
    line += "...";
  }
  return "claude: " + line;
}

SummaryResult generateAISummary(const std::string& filePath, const std::string& model) {
  // The file as this run reads it: a failure is remembered for this version.
  platform::FileIdentity identity;
  const bool identified = !platform::fileIdentity(filePath, identity);
  const std::string messages = extractMessagesForSummary(filePath);
  if (messages.empty()) return {};
  const platform::SpawnRequest req =
      summaryRequest(std::string(kSummaryInstruction) + messages, model);
  auto res = platform::runCapture(req, std::chrono::milliseconds(gTimeoutMs.load()), kMaxAnswer);
  SummaryResult out;
  if (res.stopped) return out;  // korvel is ending: not the run's fault
  if (!res.started) {
    // Nothing ran, so nothing is remembered: once `claude` is installed,
    // every session is summarised.
    out.failure = res.error ? res.error.message() : "claude: cannot be started";
    return out;
  }
  if (res.ok() && !res.truncated) {
    out = parseSummaryAnswer(res.out);
    if (!out.summary.empty()) return out;
  }
  out.failure = summaryFailureReason(res);
  const std::optional<std::string> home = platform::homeDir();
  if (identified && home) rememberSummaryFailure(*home, filePath, identity, out.failure);
  return out;
}

void saveSummaryToCache(const std::string& sessionID, const std::string& summary,
                        const std::vector<std::string>& completed,
                        const std::vector<std::string>& pending) {
  saveSummariesToCache({{sessionID, summary, completed, pending}});
}

void setSummaryTimeoutForTesting(std::chrono::milliseconds timeout) {
  gTimeoutMs = timeout.count() > 0 ? timeout.count() : kDefaultTimeout.count();
}

}  // namespace korvel::history
