#pragma once
// Kept sessions: a compressed copy (zstd) of a session file in
// ~/.korvel/kept/<store folder>/<ID>.jsonl.zst, where <store folder> is the
// name of the folder the file was in under claude's projects directory, so
// the copy can be put back where claude looks for it. A copy carries its
// file's modification time; a file newer than its copy is copied again.
//
// A kept session whose own file is gone is read from a plain copy korvel
// writes under ~/.korvel/kept/open/<store folder>/<ID>.jsonl, so every part
// that reads session files (the scanner, the search, the reader, the
// summary) reads it as any other session file.
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.h"
#include "platform/fs.h"

namespace korvel::history {

inline constexpr std::string_view kKeptSuffix = ".jsonl.zst";

// ~/.korvel/kept under `home`.
std::string keptDir(const std::string& home);
// Where the plain copies of sessions whose files are gone are written.
std::string keptOpenDir(const std::string& home);

// The name of the folder that holds `file` (its store folder).
std::string storeFolderOf(const std::string& file);

struct KeptCopy {
  std::string id;
  std::string folder;  // the store folder the session's file was in
  std::string path;    // the compressed copy
  platform::FileTime modTime;  // the copy's, which is its file's
};

// The copies in ~/.korvel/kept, by session ID (a folder that cannot be
// listed gives none).
std::unordered_map<std::string, KeptCopy> listKept(const std::string& home);

// Whether `path` is a plain copy under keptOpenDir(home).
bool isOpenCopy(const std::string& home, const std::string& path);

// Compresses `bytes` (zstd) / decompresses a whole zstd frame; an error for
// a damaged or cut frame.
Error compressBytes(std::string_view bytes, std::string& out);
Error decompressBytes(std::string_view bytes, std::string& out);

// Copies session `id`'s file `file` (in store folder `folder`) into its
// compressed copy, whole and atomically (0600 in 0700 folders), and gives
// the copy the file's modification time.
Error keepSessionFile(const std::string& home, const std::string& folder, const std::string& id,
                      const std::string& file);

// Whether `file` (modified at `fileTime`) is newer than its copy `c`.
bool copyIsStale(const KeptCopy& c, const platform::FileTime& fileTime);

// Writes the decompressed copy `c` to `dest` whole and atomically with
// `mode`, with the copy's modification time. An error for a damaged copy.
Error unpackKept(const KeptCopy& c, const std::string& dest, unsigned mode = 0600);

// The plain copy of `c` under keptOpenDir, written when missing or older
// than the copy. Its path, or an error.
Error openKept(const std::string& home, const KeptCopy& c, std::string& path);

// Lets a kept session go: its copy is moved to the desktop's trash (never
// unlinked) and its plain copy, when there is one, removed.
Error letGoKept(const std::string& home, const KeptCopy& c);

// Puts the file of kept session `c` back into claude's store
// (<store>/<folder>/<ID>.jsonl) when it is not there. `restored` says
// whether it was written.
Error putBackKept(const std::string& store, const KeptCopy& c, bool& restored);

}  // namespace korvel::history
