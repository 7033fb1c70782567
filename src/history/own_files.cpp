/*
 * Changes small state files so that content which cannot be fully read is moved aside instead of
 * overwritten. changeOwnFile is the main path: it takes the file's lock, has readOwnFile decode
 * the current bytes, calls setAside when they are damaged or unreadable, and then asks for new
 * bytes and passes them to writeOwnFile. Those three helpers take no lock themselves, so the whole
 * sequence has to run under the one changeOwnFile holds. salvageJson stands apart and turns a
 * broken JSON text into as much of the document as was read. Notices gather in a mutex-guarded
 * list until takeNotices empties it.
 */
#include "history/own_files.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "history/kept.h"
#include "history/search_index.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace korvel::history {
namespace {

using json = nlohmann::json;

// Builds the document as the parser reads it, so that when the text ends
// or goes wrong, what was read so far is at hand.
class SalvageBuilder : public json::json_sax_t {
 public:
  // Stays discarded until the first value arrives, which is how a caller tells "nothing read" from
  // a JSON null.
  json root = json(json::value_t::discarded);
  bool whole = true;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // Returning false stops the parser, so root stays as it was at the error. Bytes after a complete
  // document also end up here, with open_ empty: whole turns false but the document is kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    whole = false;
    // A container still open below the outer two levels is dropped whole.
    if (open_.size() > 2) {
      // open_[0] is the document, open_[1] its member and open_[2] the first container too deep to
      // keep half-read. For {"a":{"b":{"c":1 the stack is document, a, b: b is erased from a,
      // leaving {"a":{}}. For {"a":{"b":1 only two are open and b stays.
      json& parent = *open_[1].value;
      if (parent.is_object()) {
        parent.erase(open_[2].key);
      } else if (parent.is_array() && !parent.empty()) {
        // Array elements are appended, so the one still open is the last.
        parent.erase(parent.size() - 1);
      }
    }
    return false;
  }

 private:
  struct Open {
    json* value;
    std::string key;  // the member it is, in an object
  };

  // Puts v where the parser stands: as the root, under the pending key of the innermost object, or
  // at the end of the innermost array. `at` receives the key only in the object case. The returned
  // pointer lets open() descend into the new container.
  json* place(json v, std::string& at) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& top = *open_.back().value;
    if (top.is_object()) {
      at = key_;
      // A repeated key reuses its slot, so the last value wins.
      json& slot = top[key_];
      slot = std::move(v);
      return &slot;
    }
    top.push_back(std::move(v));
    return &top.back();
  }
  bool put(json v) {
    std::string at;
    place(std::move(v), at);
    return true;
  }
  bool open(json v) {
    std::string at;
    json* p = place(std::move(v), at);
    open_.push_back({p, std::move(at)});
    return true;
  }
  bool close() {
    if (!open_.empty()) open_.pop_back();
    return true;
  }

  // The containers still open, outermost first. The pointers stay valid because only the innermost
  // container gains elements; a parent changes again only after its child is popped.
  std::vector<Open> open_;
  // The latest key read. Keys inside a nested object overwrite it, so Open holds its own copy for
  // parse_error to erase by.
  std::string key_;
};

std::string utcStamp() {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
  platform::nowUnix(sec, nsec);
  const std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  // To the nanosecond, so that the names of copies sort as they were made.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nsec);
}

// The set-aside copies of the file named `name` in `dir`, oldest first (the
// UTC time in the name sorts as the time does).
std::vector<std::string> asideCopies(const std::string& dir, const std::string& name) {
  std::vector<platform::DirEntry> entries;
  std::vector<std::pair<std::string, std::string>> found;  // (time part, name)
  // With no listing there are no known copies, so setAside removes nothing.
  if (platform::listDir(dir, entries)) return {};
  for (const auto& e : entries) {
    if (e.kind != platform::EntryKind::File) continue;
    for (std::string_view why : {".damaged-", ".unreadable-"}) {
      const std::string prefix = name + std::string(why);
      if (e.name.size() > prefix.size() && e.name.compare(0, prefix.size(), prefix) == 0) {
        found.emplace_back(e.name.substr(prefix.size()), e.name);
      }
    }
  }
  // Sorting by the time part first mixes damaged and unreadable copies into one order of age, so
  // the limit applies to both together.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::mutex gNoticeMu;
std::vector<std::string> gNotices;

}  // namespace

std::string korvelDir(const std::string& home) { return platform::joinPath(home, ".korvel"); }

json salvageJson(std::string_view bytes, bool& whole) {
  SalvageBuilder b;
  try {
    json::sax_parse(bytes.begin(), bytes.end(), &b, json::input_format_t::json, true);
  } catch (const std::exception&) {  // out of memory
    b.whole = false;
  }
  whole = b.whole;
  return std::move(b.root);
}

OwnRead readOwnFile(const std::string& path, const OwnDecoder& decode) {
  OwnRead r;
  std::string bytes;
  // Existence is checked only after the read has failed, so a file that vanishes in between counts
  // as missing, not unreadable.
  if (Error err = platform::readFile(path, bytes)) {
    // Never made, or gone: nothing of the user's is in it.
    if (!platform::fileExists(path)) return r;
    r.found = Found::Unreadable;
    r.problem = err.message();
    return r;
  }
  r.found = decode(bytes);
  return r;
}

Error writeOwnFile(const std::string& home, const std::string& path, std::string_view data) {
  const std::string dir = korvelDir(home);
  if (Error err = platform::makeDirs(dir, 0700)) return err;
  unsigned mode = 0;
  if (!platform::fileMode(dir, mode) && (mode & 077) != 0) {
    // Clears the group and other bits: 0755 becomes 0700. A failure here is only logged and the
    // write goes on.
    if (Error err = platform::setFileMode(dir, mode & ~077u & 07777u)) {
      platform::logf("[korvel] {}", err.message());
    }
  }
  return platform::writeFileAtomic(path, data, 0600);
}

Error setAside(const std::string& path, std::string_view why, std::string& aside) {
  const std::string dir = platform::dirName(path);
  const std::string name = platform::baseName(path);
  const std::string base = fmt::format("{}.{}-{}", name, why, utcStamp());
  aside = platform::joinPath(dir, base);
  // Two copies can get the same time stamp; the later one then gets ".1", ".2" and so on, rather
  // than replacing the earlier.
  for (int n = 1; platform::fileExists(aside) && n < 1000; ++n) {
    aside = platform::joinPath(dir, fmt::format("{}.{}", base, n));
  }
  if (Error err = platform::renamePath(path, aside)) return err;
  const auto copies = asideCopies(dir, name);
  // Runs after the rename, so a failed move costs no older copy. With 5 copies and 3 kept, i takes
  // 0 and 1, the two oldest. Adding to i instead of subtracting from size() avoids unsigned
  // wraparound when there are fewer than 3.
  for (std::size_t i = 0; i + kKeptAside < copies.size(); ++i) {
    (void)platform::removeFile(platform::joinPath(dir, copies[i]));
  }
  return {};
}

// A separate file is locked because setAside renames the data file, and a lock on that would move
// away with it.
std::string lockPathOf(const std::string& path) {
  return platform::joinPath(platform::dirName(path), "." + platform::baseName(path) + ".lock");
}

OwnWrite changeOwnFile(const std::string& home, const std::string& path, std::string_view label,
                       const OwnDecoder& decode,
                       const std::function<std::optional<std::string>()>& change) {
  OwnWrite w;
  const std::string name = platform::baseName(path);
  auto fail = [&](const Error& err) {
    w.error = err;
    w.notice = fmt::format("{} not saved: {} (kept, tried again later)", label, err.message());
    return w;
  };
  if (Error err = platform::makeDirs(korvelDir(home), 0700)) return fail(err);
  platform::FileLock lock;
  // Taken before the read and needed until the write is done; otherwise another process could
  // write in between and its change would be lost.
  if (Error err = lock.lock(lockPathOf(path), kLockWait)) return fail(err);

  const OwnRead read = readOwnFile(path, decode);
  if (read.found == Found::Newer) {
    // error stays unset, so this does not look like a failure to be tried again.
    w.notice = fmt::format("{}: {} is from a newer korvel; left as it is, changes not saved", label,
                           name);
    return w;
  }
  std::string asideNotice;
  if (read.found == Found::Damaged || read.found == Found::Unreadable) {
    const bool damaged = read.found == Found::Damaged;
    std::string aside;
    if (Error err = setAside(path, damaged ? "damaged" : "unreadable", aside)) {
      return fail(Error(fmt::format("{} {} and cannot be set aside: {}", name,
                                    damaged ? "is damaged" : "cannot be read", err.message())));
    }
    asideNotice =
        damaged ? fmt::format("{}: {} was damaged; set aside as {}, what could be read is kept",
                              label, name, platform::baseName(aside))
                : fmt::format("{}: cannot read {} ({}); set aside as {}", label, name, read.problem,
                              platform::baseName(aside));
  }
  // Called after decode, so the new bytes can build on what was just read from disk.
  const std::optional<std::string> data = change();
  if (!data) {
    w.notice = std::move(asideNotice);
    return w;
  }
  if (Error err = writeOwnFile(home, path, *data)) {
    OwnWrite failed = fail(err);
    // The file has already been moved by now, so the notice must report both the move and the
    // failed write.
    if (!asideNotice.empty()) failed.notice = asideNotice + "; " + failed.notice;
    return failed;
  }
  w.written = true;
  w.notice = std::move(asideNotice);
  return w;
}

void postNotice(std::string text) {
  if (text.empty()) return;
  std::lock_guard lock(gNoticeMu);
  // Drops a text that is still waiting, so repeated failures show once; after takeNotices the same
  // text can be posted again.
  if (std::find(gNotices.begin(), gNotices.end(), text) == gNotices.end()) {
    gNotices.push_back(std::move(text));
  }
}

std::vector<std::string> takeNotices() {
  std::lock_guard lock(gNoticeMu);
  return std::exchange(gNotices, {});
}

std::size_t removeLeftoverTempFiles(const std::string& home) {
  std::size_t removed = 0;
  // ~/.korvel, the index, and the kept copies' store folders (the
  // compressed copies under kept/, the plain ones under kept/open/).
  std::vector<std::string> dirs = {korvelDir(home), searchIndexDir(home)};
  for (const std::string& parent : {keptDir(home), keptOpenDir(home)}) {
    std::vector<platform::DirEntry> folders;
    // A folder that cannot be listed is skipped, and cleaning goes on with the others.
    if (platform::listDir(parent, folders)) continue;
    for (const auto& f : folders) {
      if (f.kind == platform::EntryKind::Directory) dirs.push_back(platform::joinPath(parent, f.name));
    }
  }
  for (const std::string& dir : dirs) {
    std::vector<platform::DirEntry> entries;
    if (platform::listDir(dir, entries)) continue;
    for (const auto& e : entries) {
      if (e.kind != platform::EntryKind::File || !platform::isAtomicWriteTempName(e.name)) continue;
      removed += platform::removeUnheldTempFile(platform::joinPath(dir, e.name)) ? 1 : 0;
    }
  }
  return removed;
}

}  // namespace korvel::history
