#pragma once
// Full-text search over session files: what the user said and what claude
// replied (tool output and metadata never match), on worker threads, with
// hits available while the search runs.
//
// Each file is streamed in blocks through one buffer per worker; the raw
// bytes are searched for the query's words first (case-insensitively for
// ASCII, in their JSON-escaped form), and only lines that hold every word
// that way are looked at further. A line that lacks a word's bytes but
// holds a character that may stand for them once folded ("ß" for "ss", the
// Kelvin sign for "k", "ﬁ" for "fi", or a \u escape) is looked at too.
// Such a line is read lightly: its texts are located in the raw JSON
// without building anything (the strings passed over by their closing
// quote), and counted where every word is found in them outside escapes.
// A line with no hit is done with there; one with a hit counts only after
// a second reading has checked every string of it as decoding would. The
// file's first hit is decoded for the snippet, and a line that reading
// cannot decide is decoded (decodeLine) and matched on its folded texts.
// What matches is what decoding every user or assistant record (its type
// written as "type":"user" or "type":"assistant") and folding its texts
// would find.
//
// With an index directory, that reading is for files without a current
// index. Such a file is read whole instead: every user or assistant text
// of it is found (lines without one passed over by the glance, the others
// read checked, or decoded where that reading gives up), unescaped, folded
// and matched, and kept in the file's index (text_index.h). A file whose
// index is current is matched on the index's folded texts alone, its first
// hit's line read back for the snippet: about a quarter of the bytes of a
// text-heavy store, a few percent of a real one, and nothing to decode.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "history/match.h"

namespace korvel::history {

struct SearchTarget {
  std::string sessionID;
  std::string filePath;
};

struct SearchHit {
  std::string sessionID;
  std::int64_t hits = 0;  // messages (user or assistant texts) that contain every word of the query
  // The first hit message on one line (cleanText), cut to a few words around
  // the first match, "..." marking cuts; printable (no control characters,
  // no escape sequences).
  std::string snippet;
  std::vector<MatchRange> highlights;  // byte ranges of the query's words inside `snippet`
};

struct SearchProgress {
  std::int64_t searched = 0, total = 0;
  bool done = false;       // every worker has finished (all searched, or cancelled)
  bool cancelled = false;  // cancel() was called before the search ended
};

// Where korvel keeps the search's index files for the user whose home is
// `home`.
std::string searchIndexDir(const std::string& home);

class ContentSearch {
 public:
  // Starts `threads` workers (at least one) at once over `targets`; each file
  // is read as it is when its turn comes; a file that cannot be read, or
  // fails to read to its end, is passed over (counted as searched, no hit).
  // An empty query matches nothing.
  //
  // With an `indexDir`, each file's texts are also kept there folded (see
  // text_index.h; the directory is made, for its owner only): a file whose
  // index is current is searched through its index, any other is read and
  // its index made again. A search that ends without being cancelled
  // removes the index files of sessions that are not among its targets.
  // Without one, or when the directory cannot be made, every file is read.
  // With one and an empty query, the search only brings the index up to
  // date: it reads the files whose index is not current and finds nothing.
  ContentSearch(std::vector<SearchTarget> targets, Query query, int threads, std::string indexDir = {});
  ~ContentSearch();  // cancel() and join
  ContentSearch(const ContentSearch&) = delete;
  ContentSearch& operator=(const ContentSearch&) = delete;

  // Workers stop promptly (between blocks of a file) and are joined before
  // it returns.
  void cancel();
  // Hits found since the last call, in the order found.
  std::vector<SearchHit> takeHits();
  SearchProgress progress() const;
  // Blocks until there is something new to report (hits, progress, done) or
  // the timeout passes; true when there is. The first hit and the end wake
  // a waiter at once; other news at most once per kNewsInterval, so that a
  // search through thousands of small files does not wake its reader for
  // each of them (what a wake-up left out is there at the next one, or at
  // the timeout).
  bool waitForNews(std::chrono::milliseconds timeout);
  static constexpr std::chrono::milliseconds kNewsInterval{40};

  // The longest line searched: a longer one is passed over (it is almost
  // always a pasted image or a huge tool output). A worker holds at most
  // kMaxLine + kBlock bytes of a file.
  static constexpr std::size_t kMaxLine = 4 * 1024 * 1024;
  // Bytes read from a file at a time.
  static constexpr std::size_t kBlock = 256 * 1024;
  // The largest index file kept: a session with more text than this is
  // read whole at every search, and a worker holds no more of its texts.
  static constexpr std::size_t kMaxIndexFile = 64u << 20;

 private:
  void work();
  void publish(SearchHit hit);
  void fileDone();
  void news(bool urgent);  // with mu_ held
  void pruneIndex();

  const std::vector<SearchTarget> targets_;
  const Query query_;
  std::string indexDir_;  // empty: no index
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  int workerCount_ = 0;
  std::atomic<int> finished_{0};  // workers out of their loop

  mutable std::mutex mu_;
  std::condition_variable news_;
  std::vector<SearchHit> pending_;
  std::int64_t searched_ = 0;
  int running_ = 0;
  bool cancelled_ = false;
  bool unseen_ = false;  // something happened since the last waitForNews
  bool anyHit_ = false;
  std::chrono::steady_clock::time_point lastWake_{};

  std::mutex joinMu_;
  std::vector<std::thread> workers_;
};

}  // namespace korvel::history
