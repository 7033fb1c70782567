/*
 * Builds each session's JSON lines in one memory buffer and writes them out as one .jsonl file per
 * session, grouped into project folders. Every random choice draws from one generator state, so a
 * fresh generator with the same options makes the same text, and one draw added or removed changes
 * everything after it. A record is put together in a fixed order: head opens the object, the
 * caller adds its members, tail stamps and closes it. The session clock lives beside the random
 * state and moves on with each stamped record.
 */
#pragma once
// Synthetic session stores for the benchmarks: N sessions spread over
// project folders, with a realistic mix of records and line sizes (user and
// assistant messages, tool calls, tool results of which a share is large,
// progress and snapshot records) as claude writes them.
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace korvel::bench {

struct GenOptions {
  int sessions = 1000;
  // Used as a divisor, so it must not be 0. The defaults give 1000 / 25 = 40 project folders.
  int sessionsPerProject = 25;
  std::uint64_t seed = 42;
  double largeToolResultShare = 0.005;  // of tool results: 50 KB .. 500 KB
  double queueFileShare = 0.02;         // files that start with a queue-operation
};

struct GenStats {
  std::vector<std::string> files;
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
};

class StoreGenerator {
 public:
  // The odd multiplier keeps different seeds at different states, and the + 1 starts seed 0 at
  // state 1. From a state of 0, next() would return 0 forever.
  explicit StoreGenerator(const GenOptions& o) : o_(o), rng_(o.seed * 0x9E3779B97F4A7C15ULL + 1) {}

  // Writes the store under `home`/.claude/projects.
  GenStats generate(const std::string& home) {
    GenStats st;
    namespace fs = std::filesystem;
    const fs::path store = fs::path(home) / ".claude" / "projects";
    fs::create_directories(store);
    std::string text;
    for (int i = 0; i < o_.sessions; ++i) {
      // Neighbouring sessions share a folder: with 25 per project, sessions 0 to 24 go to project
      // 0 and session 25 opens project 1.
      int project = i / o_.sessionsPerProject;
      fs::path dir = store / ("-home-dev-work-project-" + std::to_string(project));
      if (i % o_.sessionsPerProject == 0) fs::create_directories(dir);
      std::string id = uuid();
      text.clear();
      st.lines += session(text, project, id);
      fs::path p = dir / (id + ".jsonl");
      std::FILE* f = std::fopen(p.c_str(), "wb");
      // A session whose file cannot be opened is passed over and adds nothing to files or bytes.
      if (f == nullptr) continue;
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
      st.bytes += text.size();
      st.files.push_back(p.string());
    }
    return st;
  }

 private:
  // xorshift64*: plenty for test data, and cheap per word.
  std::uint64_t next() {
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    return rng_ * 2685821657736338717ULL;
  }
  // Both ends are included, so uniform(0, 15) takes the remainder by 16. hi must not be below lo:
  // hi = lo - 1 would divide by zero.
  int uniform(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  // The top 53 bits fit a double exactly and scale to [0, 1), so p = 0 never hits and p = 1 always
  // does.
  bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }

  std::string uuid() {
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 36; ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23)
        s += '-';
      else
        s += hex[uniform(0, 15)];
    }
    return s;
  }

  // Prose with some escapes and some Chinese, `n` bytes or a little more.
  void words(std::string& out, std::size_t n) {
    // The words go into JSON strings as they stand, so each must already be escaped: "\\n" here is
    // a backslash and an n, not a line break that would split the record.
    static const char* kWords[] = {
        "the",   "session", "scanner",    "file",        "cache",
        "修复",  "登录",    "问题",       "function",    "return",
        "const", "\\n",     "\\\"ok\\\"", "std::string", "path/to/file.cpp:42",
        "测试",  "build",   "error",      "warning",     "value",
        "=>",    "{}"};
    std::size_t start = out.size();
    // Whole words only, so no UTF-8 character is cut. The longest is 19 bytes plus its space, so
    // the text runs at most 19 bytes over n.
    while (out.size() - start < n) {
      out += kWords[uniform(0, static_cast<int>(std::size(kWords)) - 1)];
      out += ' ';
    }
  }

  // Leaves the object open after a comma, so the caller must add at least one member, without a
  // comma before or after it.
  void head(std::string& out, int project, const std::string& id, const char* type) {
    out += R"({"parentUuid":")";
    out += uuid();
    out += R"(","isSidechain":false,"userType":"external","cwd":"/home/dev/work/project-)";
    out += std::to_string(project);
    out += R"(","sessionId":")";
    out += id;
    out += R"(","version":"2.1.39","gitBranch":"main","type":")";
    out += type;
    out += "\",";
  }

  void tail(std::string& out) {
    out += R"(,"uuid":")";
    out += uuid();
    char ts[64];
    // Months have 28 days here (2419200 s), so every date exists. A clock_ of 2505600 gives month
    // 1 + 1 and day 1 + 29 % 28, that is 2025-02-02T00:00:00. After twelve such months it wraps to
    // January 2025.
    std::snprintf(ts, sizeof ts, "2025-%02d-%02dT%02d:%02d:%02d.%03dZ", 1 + clock_ / 2419200 % 12,
                  1 + clock_ / 86400 % 28, clock_ / 3600 % 24, clock_ / 60 % 60, clock_ % 60,
                  uniform(0, 999));
    clock_ += uniform(1, 90);
    out += R"(","timestamp":")";
    out += ts;
    out += "\"}\n";
  }

  // One session file's text; returns its number of lines.
  std::uint64_t session(std::string& out, int project, const std::string& id) {
    clock_ = uniform(0, 30000000);
    int kind = uniform(0, 99);
    // About 40% of sessions are short, 45% middling and 15% long; a kind of 62 draws from 60 to
    // 300 lines.
    int lines = kind < 40 ? uniform(5, 60) : kind < 85 ? uniform(60, 300) : uniform(300, 2000);
    std::uint64_t n = 0;
    // The draw is made whatever the share, and the line itself draws nothing, so changing the
    // share leaves all other text the same.
    if (chance(o_.queueFileShare)) {
      out +=
          R"({"type":"queue-operation","operation":"enqueue","timestamp":"2025-01-01T00:00:00.000Z","sessionId":")" +
          id + "\"}\n";
      ++n;
    }
    out += R"({"type":"file-history-snapshot","messageId":")" + uuid() +
           R"(","snapshot":{"trackedFileBackups":{}},"isSnapshotUpdate":false})"
           "\n";
    ++n;
    // n goes up with i because each branch below writes exactly one line.
    for (int i = 0; i < lines; ++i, ++n) {
      int r = uniform(0, 99);
      // The bounds are cumulative: r from 10 to 44 is an assistant record, 35 in 100. The first
      // record is a user message whatever r is.
      if (i == 0 || r < 10) {
        head(out, project, id, "user");
        out += R"("message":{"role":"user","content":")";
        words(out, static_cast<std::size_t>(uniform(20, 1500)));
        out += "\"}";
        tail(out);
      } else if (r < 45) {
        head(out, project, id, "assistant");
        out += R"("message":{"model":"claude-opus-4","id":"msg_01)" + uuid().substr(0, 20) +
               R"(","type":"message","role":"assistant","content":[{"type":"text","text":")";
        words(out, static_cast<std::size_t>(uniform(50, 3000)));
        out +=
            R"("},{"type":"tool_use","id":"toolu_01)" + uuid().substr(0, 20) +
            R"(","name":"Bash","input":{"command":"make test"}}],"usage":{"input_tokens":12,"output_tokens":345}})";
        tail(out);
      } else if (r < 80) {
        head(out, project, id, "user");
        out += R"("message":{"role":"user","content":[{"tool_use_id":"toolu_01)" +
               uuid().substr(0, 20) + R"(","type":"tool_result","content":")";
        // Rare but heavy: 0.5% at about 275 KB adds some 1.4 KB per result on average, against
        // about 2 KB from the ordinary ones.
        std::size_t size = chance(o_.largeToolResultShare)
                               ? static_cast<std::size_t>(uniform(50000, 500000))
                               : static_cast<std::size_t>(uniform(100, 4000));
        words(out, size);
        out +=
            R"(","is_error":false}]},"toolUseResult":{"stdout":"ok","stderr":"","interrupted":false})";
        tail(out);
      } else if (r < 97) {
        head(out, project, id, "progress");
        out +=
            R"("data":{"type":"hook_progress","hookEvent":"PostToolUse","hookName":"PostToolUse:Bash","command":"callback"},"parentToolUseID":"toolu_01","toolUseID":"toolu_01")";
        tail(out);
      } else if (r < 98) {
        head(out, project, id, "system");
        out += R"("subtype":"away_summary","content":")";
        words(out, 200);
        out += "\"";
        tail(out);
      } else if (r < 99) {
        // Written whole, without head or tail, so it has no timestamp and leaves clock_ where it
        // was.
        out += R"({"type":"custom-title","customTitle":")";
        words(out, 30);
        out += R"(","sessionId":")" + id + "\"}\n";
      } else {
        head(out, project, id, "user");
        out +=
            R"("isMeta":true,"message":{"role":"user","content":"<system-reminder>meta</system-reminder>"})";
        tail(out);
      }
    }
    return n;
  }

  GenOptions o_;
  std::uint64_t rng_;
  int clock_ = 0;
};

}  // namespace korvel::bench
