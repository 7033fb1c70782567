#pragma once
// The records of the history: one conversation of `claude` (`Session`) and
// one working directory with its sessions (`ProjectDir`), plus the text
// helpers that keep shown texts on one line and short.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "history/usage.h"

namespace korvel::history {

// An instant that keeps the UTC offset it was written with. Two instants are
// equal when they name the same point in time, whatever their offsets. The
// default value is the zero instant (0001-01-01T00:00:00Z), meaning "unset".
struct Instant {
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t sec = kZeroUnix;  // seconds since the Unix epoch
  std::int32_t nsec = 0;         // 0..999,999,999
  std::int32_t offset = 0;       // seconds east of UTC, as written

  bool isZero() const { return sec == kZeroUnix && nsec == 0; }
  bool before(const Instant& o) const { return sec < o.sec || (sec == o.sec && nsec < o.nsec); }
  bool after(const Instant& o) const { return o.before(*this); }
  bool sameInstant(const Instant& o) const { return sec == o.sec && nsec == o.nsec; }
};

// What korvel knows of one conversation apart from its ID: what its file
// gave when read, plus the AI summary's parts. The session list and the
// session cache both hold exactly these fields, so a new one is added here.
struct SessionRecord {
  std::string CustomTitle;
  std::string Cwd;
  Instant StartTime;
  Instant EndTime;
  std::int64_t MsgCount = 0;
  std::string FirstMsg;
  std::string AwaySummary;
  std::string AISummary;
  std::vector<std::string> Completed;
  std::vector<std::string> Pending;
  std::string FilePath;
};

struct Session : SessionRecord {
  std::string ID;
  // The first message of the user with words of their own, when the first
  // message (FirstMsg) is only a wrapper: a command's output, an editor's
  // notice. Found by the scanner; not kept in the cache, whose FirstMsg
  // stays the first message. Empty otherwise.
  std::string TitleMsg;
  // The session file's modification time when the scan listed it (not kept
  // in the cache: a cache entry is used only while its own modification
  // time is this one). Unset for a session made otherwise.
  Instant ModTime;
  // korvel keeps a copy of the session (history/kept.h): set by the scan,
  // changed by the loop when the user keeps or lets go of it.
  bool Kept = false;
  // Its own file is gone: FilePath is the plain copy of the kept one.
  bool KeptOnly = false;
  // What its replies used, once the index refresh has counted them (not
  // kept in the cache either: the refresh keeps them beside the index).
  std::shared_ptr<const SessionUsage> Usage;

  // When the conversation was last worked in: the later of EndTime
  // (StartTime when EndTime is unset) and ModTime. A file is written as its
  // conversation goes on, so its modification time is never much earlier
  // than its last record, and a session whose records were not all read
  // (see SessionFacts) still shows when it was last written.
  Instant LastActivity() const;

  // The one-line title: AISummary, else TitleMsg, else FirstMsg, else
  // CustomTitle, else the first 8 bytes of ID; the first non-empty raw field
  // wins, then cleaned.
  std::string DisplayTitle() const;
  // AwaySummary, else FirstMsg; cleaned.
  std::string DisplaySummary() const;
};

using SessionPtr = std::shared_ptr<Session>;

// Whether a user message holds words of the user: text outside the wrappers
// claude puts around what it adds itself (`<local-command-stdout>`,
// `<ide_opened_file>`, `<command-name>`, ...). A command's arguments are the
// user's own words.
bool hasUserWords(std::string_view msg);

struct ProjectDir {
  std::string Dir;       // grouping key: Cwd with forward slashes
  std::string DirShort;  // last element of Dir
  std::vector<SessionPtr> Sessions;  // newest StartTime first
};

using ProjectPtr = std::shared_ptr<ProjectDir>;

// `s` on one line with single spaces, trimmed.
std::string cleanText(std::string_view s);

// `s` cut to `maxRunes` code points with "..." behind a cut.
std::string truncStr(std::string_view s, std::size_t maxRunes);

}  // namespace korvel::history
