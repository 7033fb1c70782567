#pragma once
// korvel's own files in ~/.korvel (the session cache, the favourites, the
// summary failures): how they are read, changed and written so that nothing
// the user paid for or chose is lost.
//
// - ~/.korvel is its owner's alone (0700) and so is every file in it (0600);
//   an older, looser mode is tightened when the file is next written.
// - A change is a read-modify-write under an advisory lock of the file's
//   own, so two korvel processes add to each other's changes.
// - A file that cannot be read or decoded whole is never written over: it is
//   set aside beside itself ("<name>.damaged-<time>" or
//   "<name>.unreadable-<time>", the newest kKeptAside kept), what could be
//   read of it is kept, and the change goes into a new file.
// - A file written by a newer korvel (a version number above the one known)
//   is left as it is, and nothing is written to it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace korvel::history {

// How many set-aside copies of each file are kept.
inline constexpr std::size_t kKeptAside = 3;
// How long a change waits for another korvel holding the file's lock.
inline constexpr std::chrono::milliseconds kLockWait{2000};

// ~/.korvel under `home`.
std::string korvelDir(const std::string& home);

// What reading a file of korvel's own found.
enum class Found {
  Missing,     // no file: the empty state, written freely
  Good,        // read and decoded whole
  Damaged,     // decoded only in part (or not at all)
  Unreadable,  // could not be read (no permission, a directory in its place)
  Newer,       // written by a newer korvel: read what can be, never written
};

// Decodes the bytes of a file into the caller's state: Good, Damaged or
// Newer, having kept whatever could be read.
using OwnDecoder = std::function<Found(std::string_view bytes)>;

struct OwnRead {
  Found found = Found::Missing;
  std::string problem;  // Unreadable: the read error
};

// Reads `path` and decodes it with `decode` (not called when the file is
// missing or cannot be read).
OwnRead readOwnFile(const std::string& path, const OwnDecoder& decode);

// What a change did.
struct OwnWrite {
  bool written = false;
  Error error;         // the change could not be written (to be tried again)
  std::string notice;  // for the status line: what became of the file, or why nothing was written
};

// One change of the file `path` in ~/.korvel under `home`, under its lock:
// the file as it is now is read with `decode`, then `change` is asked for
// the bytes to write (nothing: no write). A damaged or unreadable file is
// set aside first; a newer korvel's file is not written. `label` names the
// file in the notices ("favourites", "session cache").
OwnWrite changeOwnFile(const std::string& home, const std::string& path, std::string_view label,
                       const OwnDecoder& decode,
                       const std::function<std::optional<std::string>()>& change);

// Makes ~/.korvel (0700, an existing one tightened to 0700) and writes
// `data` to `path` whole and atomically with mode 0600.
Error writeOwnFile(const std::string& home, const std::string& path, std::string_view data);

// Moves what is at `path` (a file, a directory) aside under
// "<name>.<why>-<UTC time>" in the same directory and removes the oldest
// set-aside files of that name beyond kKeptAside. `aside` is the new path.
Error setAside(const std::string& path, std::string_view why, std::string& aside);

// The lock file guarding `path` (".<name>.lock" beside it).
std::string lockPathOf(const std::string& path);

// A JSON text read as far as it goes: every value that was complete when the
// text ended or went wrong is kept, and so are the containers the damage is
// in at the outer two levels (the document and its members); a deeper
// container still open is dropped whole. `whole` tells whether the text was
// one valid document. A discarded value when nothing could be read.
nlohmann::json salvageJson(std::string_view bytes, bool& whole);

// Notices for the status line from work off the UI loop; the loop takes
// them with the next message of that work.
void postNotice(std::string text);
std::vector<std::string> takeNotices();

// Removes the temporary files of interrupted writes (writeFileAtomic's
// ".<name>.tmp-…") in ~/.korvel, in the search index's directory and in the
// kept copies' folders that no running korvel is writing. The number removed.
std::size_t removeLeftoverTempFiles(const std::string& home);

}  // namespace korvel::history
