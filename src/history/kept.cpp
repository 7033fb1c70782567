/*
 * Packs session files into zstd copies on disk, lists them, and unpacks them again.
 * keepSessionFile writes a copy; listKept later rebuilds the KeptCopy records from the folder and
 * file names alone, and the functions that open, put back or let go a copy work from such a
 * record. Nothing is held in memory between calls, so the modification time stamped on each file
 * ties the parts together: it tells copyIsStale whether to copy again and openKept whether its
 * plain copy can be reused. Both openKept and putBackKept write through unpackKept, which passes
 * that time on.
 */
#include "history/kept.h"

#include <zstd.h>

#include <vector>

#include "history/own_files.h"
#include "platform/paths.h"
#include "platform/trash.h"

namespace korvel::history {
namespace {

// Matters only when packing: a zstd frame can be unpacked without knowing its level, so a change
// here leaves existing copies readable.
constexpr int kLevel = 9;

// The name must be longer than the suffix, so the ID that listKept cuts from it is never empty.
bool isKeptName(std::string_view name, platform::EntryKind kind) {
  return kind != platform::EntryKind::Directory && name.size() > kKeptSuffix.size() &&
         name.ends_with(kKeptSuffix) && name.front() != '.';
}

// A store folder's name as a folder of its own: one plain path element.
bool isFolderName(std::string_view name) {
  // Both separators are refused on every platform, and "..", which would climb out of the parent
  // folder. "open" passes, so keepSessionFile refuses it separately.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

Error makeOwnDir(const std::string& home, const std::string& dir) {
  // ~/.korvel and every folder under it are the owner's alone.
  if (Error err = platform::makeDirs(korvelDir(home), 0700)) return err;
  return platform::makeDirs(dir, 0700);
}

}  // namespace

std::string keptDir(const std::string& home) { return platform::joinPath(korvelDir(home), "kept"); }

std::string keptOpenDir(const std::string& home) {
  // "open" cannot be a store folder's name: claude names those after
  // absolute paths, which begin with a separator, so they begin with '-'.
  return platform::joinPath(keptDir(home), "open");
}

// For /p/-home-u/abc.jsonl this gives "-home-u".
std::string storeFolderOf(const std::string& file) {
  return platform::baseName(platform::dirName(file));
}

std::unordered_map<std::string, KeptCopy> listKept(const std::string& home) {
  std::unordered_map<std::string, KeptCopy> out;
  const std::string root = keptDir(home);
  std::vector<platform::DirEntry> folders;
  if (platform::listDir(root, folders)) return out;
  for (const auto& folder : folders) {
    if (folder.kind != platform::EntryKind::Directory || folder.name == "open") continue;
    const std::string dir = platform::joinPath(root, folder.name);
    std::vector<platform::DirEntryTime> files;
    if (platform::listDirTimes(dir, files, isKeptName)) continue;
    for (auto& f : files) {
      // Without a time, the copy could not be compared with its file.
      if (!f.hasModTime) continue;
      KeptCopy c;
      c.id = f.name.substr(0, f.name.size() - kKeptSuffix.size());
      c.folder = folder.name;
      c.path = platform::joinPath(dir, f.name);
      c.modTime = f.modTime;
      // One entry per ID: when two folders hold the same ID, the one listed later replaces the
      // earlier.
      out[c.id] = std::move(c);
    }
  }
  return out;
}

bool isOpenCopy(const std::string& home, const std::string& path) {
  const std::string open = keptOpenDir(home);
  // The separator after the prefix is required, so a sibling such as kept/opened/x does not match.
  // The comparison is textual: `path` must spell `home` the same way.
  return path.size() > open.size() && path.compare(0, open.size(), open) == 0 &&
         (path[open.size()] == '/' || path[open.size()] == '\\');
}

Error compressBytes(std::string_view bytes, std::string& out) {
  // Sized for the worst case, so the output always fits; cut to the real length afterwards.
  out.resize(ZSTD_compressBound(bytes.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), kLevel);
  if (ZSTD_isError(n)) return Error(std::string("compress: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return {};
}

Error decompressBytes(std::string_view bytes, std::string& out) {
  out.clear();
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  if (ctx == nullptr) return Error("decompress: out of memory");
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  std::vector<char> buf(ZSTD_DStreamOutSize());
  // zstd's last return value: 0 once a frame is fully decoded and flushed, otherwise a hint that
  // more is to come.
  std::size_t last = 0;
  Error err;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(ctx, &o, &in);
    if (ZSTD_isError(last)) {
      err = Error(std::string("damaged copy: ") + ZSTD_getErrorName(last));
      break;
    }
    out.append(buf.data(), o.pos);
    if (o.pos == 0 && in.pos == in.size) break;
  }
  // Whatever is still held back once the input is all taken.
  while (!err && last != 0) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(ctx, &o, &in);
    if (ZSTD_isError(last)) {
      err = Error(std::string("damaged copy: ") + ZSTD_getErrorName(last));
      break;
    }
    out.append(buf.data(), o.pos);
    if (o.pos == 0) break;  // wants more input than there is: cut short
  }
  ZSTD_freeDCtx(ctx);
  // Empty input never enters the loops and leaves `last` at 0, so it needs its own test to count
  // as cut short.
  if (!err && (bytes.empty() || last != 0)) err = Error("damaged copy: it ends part way");
  if (err) out.clear();
  return err;
}

Error keepSessionFile(const std::string& home, const std::string& folder, const std::string& id,
                      const std::string& file) {
  if (!isFolderName(folder) || folder == "open") return Error("keep: no store folder for " + file);
  // Read before the bytes: if the session grows in between, the copy carries the older time and
  // copyIsStale asks for a new one.
  platform::FileTime before;
  if (Error err = platform::modTime(file, before)) return err;
  std::string bytes;
  if (Error err = platform::readFile(file, bytes)) return err;
  std::string packed;
  if (Error err = compressBytes(bytes, packed)) return err;
  bytes = std::string();
  const std::string dir = platform::joinPath(keptDir(home), folder);
  if (Error err = makeOwnDir(home, dir)) return err;
  const std::string path = platform::joinPath(dir, id + std::string(kKeptSuffix));
  if (Error err = platform::writeFileAtomic(path, packed, 0600)) return err;
  // Has to follow the write, which gives the file a fresh time.
  return platform::setModTime(path, before);
}

// Nanoseconds count only within the same second: a file at 101 s, 0 ns is newer than a copy at 100
// s, 900 ns. Equal times are not stale.
bool copyIsStale(const KeptCopy& c, const platform::FileTime& fileTime) {
  return fileTime.sec > c.modTime.sec ||
         (fileTime.sec == c.modTime.sec && fileTime.nsec > c.modTime.nsec);
}

Error unpackKept(const KeptCopy& c, const std::string& dest, unsigned mode) {
  std::string packed;
  if (Error err = platform::readFile(c.path, packed)) return err;
  std::string bytes;
  if (Error err = decompressBytes(packed, bytes)) return Error(c.path + ": " + err.message());
  if (Error err = platform::writeFileAtomic(dest, bytes, mode)) return err;
  return platform::setModTime(dest, c.modTime);
}

Error openKept(const std::string& home, const KeptCopy& c, std::string& path) {
  if (!isFolderName(c.folder)) return Error("no store folder for " + c.path);
  const std::string dir = platform::joinPath(keptOpenDir(home), c.folder);
  path = platform::joinPath(dir, c.id + ".jsonl");
  platform::FileTime have;
  // Reused only when the times are equal; a plain copy with any other time, even a later one, is
  // written anew.
  if (!platform::modTime(path, have) && have == c.modTime) return {};
  if (Error err = makeOwnDir(home, dir)) return err;
  return unpackKept(c, path);
}

Error letGoKept(const std::string& home, const KeptCopy& c) {
  platform::TrashedItem item;
  // The trash comes first: if it fails, the plain copy stays too. Failing to remove the plain copy
  // afterwards is not reported.
  if (Error err = platform::moveToTrash(c.path, item)) return err;
  const std::string open =
      platform::joinPath(platform::joinPath(keptOpenDir(home), c.folder), c.id + ".jsonl");
  if (platform::fileExists(open)) (void)platform::removeFile(open);
  return {};
}

Error putBackKept(const std::string& store, const KeptCopy& c, bool& restored) {
  restored = false;
  if (!isFolderName(c.folder)) return Error("no store folder for " + c.path);
  const std::string dir = platform::joinPath(store, c.folder);
  const std::string dest = platform::joinPath(dir, c.id + ".jsonl");
  // A file already there wins, whatever its age: no error, and `restored` stays false.
  if (platform::fileExists(dest)) return {};
  if (Error err = platform::makeDirs(dir, 0700)) return err;
  if (Error err = unpackKept(c, dest)) return err;
  restored = true;
  return {};
}

}  // namespace korvel::history
