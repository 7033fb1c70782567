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
// a second reading has checked every string of it as decoding would. A
// line that reading cannot decide is decoded (decodeLine) and matched on
// its folded texts.
// What matches is what decoding every user or assistant record (its type
// written as "type":"user" or "type":"assistant") and folding its texts
// would find.
//
// With an index directory, that reading is for files without a current
// index. Such a file is read whole instead: every user or assistant text
// of it is found (lines without one passed over by the glance, the others
// read checked, or decoded where that reading gives up), unescaped, folded
// and matched, and kept in the file's index (text_index.h). A file whose
// index is current is matched on the index's folded texts alone: about a
// quarter of the bytes of a text-heavy store, a few percent of a real one,
// and nothing to decode.
//
// A hit tells where its file's first hit message is (its line); the
// snippet is made from that line when it is to be shown (hitSnippet), not
// for every hit: a search that finds thousands of sessions reads nothing
// more for them.
//
// The parts, one file each: search_matcher.h (what to find in raw bytes),
// json_skim.h (where a line's texts lie), search_reader.h (how a file is
// read), file_searcher.h (one file, through its bytes or its index),
// search_index.h (when an index is trusted, written, removed), snippet.h
// (how a hit is shown), search_pool.h (the workers and their progress).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "history/file_searcher.h"
#include "history/match.h"
#include "history/search_index.h"
#include "history/search_pool.h"
#include "history/search_reader.h"
#include "history/session_facts.h"
#include "history/snippet.h"

namespace korvel::history {

struct SearchTarget {
  std::string sessionID;
  std::string filePath;
};
// The sessions to search, shared: the model keeps the list of its sessions
// and hands each search the same one, copying nothing.
using SearchTargets = std::shared_ptr<const std::vector<SearchTarget>>;

struct SearchHit {
  std::string sessionID;
  std::int64_t hits = 0;  // messages (user or assistant texts) that contain every word of the query
  HitLine first;          // the line of the first of them, as the file was searched
};

// The snippet of a hit (snippet.h): the first message of the session file
// at `path` that matches `q`, looked for on the line `first` (where the
// search found it) and, when that line no longer holds it (the file was
// written again since), in the whole file. None when the file holds no
// such message now or cannot be read. Reads the file: off the loop.
std::optional<Snippet> hitSnippet(const std::string& path, const HitLine& first, const Query& q);

class ContentSearch {
 public:
  // Starts `threads` workers (at least one) at once over `targets`; each file
  // is read as it is when its turn comes; a file that cannot be read, or
  // fails to read to its end, is passed over (counted as searched, no hit).
  // An empty query matches nothing (no file is read).
  //
  // With an `indexDir`, each file's texts are also kept there folded (see
  // text_index.h; the directory is made, for its owner only): a file whose
  // index is current is searched through its index, any other is read and
  // its index made again. Without one, or when the directory cannot be
  // made, every file is read. Index files of sessions that are gone are
  // left to IndexRefresh.
  ContentSearch(SearchTargets targets, Query query, int threads, std::string indexDir = {});
  ContentSearch(std::vector<SearchTarget> targets, Query query, int threads, std::string indexDir = {})
      : ContentSearch(std::make_shared<const std::vector<SearchTarget>>(std::move(targets)), std::move(query),
                      threads, std::move(indexDir)) {}
  ~ContentSearch();  // cancel() and join
  ContentSearch(const ContentSearch&) = delete;
  ContentSearch& operator=(const ContentSearch&) = delete;

  // Workers stop promptly (within a few hundred kilobytes of reading) and
  // are joined before it returns.
  void cancel();
  // Asks the workers to stop and returns at once; the destructor joins them.
  void stop();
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
  static constexpr std::chrono::milliseconds kNewsInterval = FilePool::kNewsInterval;

  // The longest line searched (see BlockReader); a worker holds at most
  // about this much of a file.
  static constexpr std::size_t kMaxLine = BlockReader::kMaxLine;
  static constexpr std::size_t kMaxIndexFile = history::kMaxIndexFile;

 private:
  bool searchOne(FileSearcher& searcher, std::size_t i);
  void publish(SearchHit hit);

  const SearchTargets targets_;
  const Query query_;
  std::string indexDir_;  // empty: no index

  std::mutex hitsMu_;
  std::vector<SearchHit> pending_;
  bool anyHit_ = false;

  FilePool pool_;  // last: its workers go first
};

// A session's facts as the index refresh found them in its file (see
// session_facts.h), with the file's modification time then, by which the
// caller tells whether they are of the file it listed.
struct FoundFacts {
  std::string sessionID;
  platform::FileTime modTime;
  SessionFacts facts;
  // The usage of the sub-agents' transcripts kept beside the session file
  // (ID/subagents/*.jsonl), which is the session's too.
  std::vector<FileUsage> subagents;
};

// Brings the search index in `indexDir` up to date with `targets`, in the
// background, and finds each session's facts: each file whose index is not
// current, or whose facts are not known for it as it is, is read whole and
// its index made again. A file that cannot be read is passed over (counted
// as done, no facts). Once every file is done (not cancelled), the index
// files of sessions that are not among the targets are removed. The facts
// are kept in the directory at the end, cancelled or not (only the
// targets' once every file is done). The directory is made, for its owner
// only; when it cannot be, nothing is read. The sub-agents' transcripts of
// each target are read for their facts alone (no index), by the same rule:
// again only when changed. Which sessions have a folder beside them for
// those is learned from one listing of each directory of session files,
// when the refresh first comes to it.
struct RefreshOptions {
  int threads = 1;
  bool countUsage = true;  // false leaves the tokens uncounted (to measure their cost)
  // A file whose stored facts are current is taken as it is, its index file
  // not looked at, and the index files of gone sessions are left for the
  // next full refresh: for a reader of the facts alone (`korvel usage`). A
  // file read whole is still indexed.
  bool factsOnly = false;
};

class IndexRefresh {
 public:
  IndexRefresh(SearchTargets targets, std::string indexDir, RefreshOptions options = {});
  // With the facts kept in `indexDir` read already (loadSessionFacts), by a
  // caller that had the time for it.
  IndexRefresh(SearchTargets targets, std::string indexDir, RefreshOptions options, FactsMap known);
  IndexRefresh(std::vector<SearchTarget> targets, std::string indexDir, RefreshOptions options = {})
      : IndexRefresh(std::make_shared<const std::vector<SearchTarget>>(std::move(targets)),
                     std::move(indexDir), options) {}
  IndexRefresh(std::vector<SearchTarget> targets, std::string indexDir, RefreshOptions options, FactsMap known)
      : IndexRefresh(std::make_shared<const std::vector<SearchTarget>>(std::move(targets)),
                     std::move(indexDir), options, std::move(known)) {}
  ~IndexRefresh();  // cancel() and join
  IndexRefresh(const IndexRefresh&) = delete;
  IndexRefresh& operator=(const IndexRefresh&) = delete;

  void cancel();
  // As ContentSearch::stop.
  void stop();
  SearchProgress progress() const;
  // Facts found since the last call, in the order found.
  std::vector<FoundFacts> takeFacts();
  // As ContentSearch::waitForNews; the end wakes a waiter at once.
  bool waitForNews(std::chrono::milliseconds timeout);

 private:
  IndexRefresh(SearchTargets targets, std::string indexDir, RefreshOptions options, FactsMap known,
               bool loaded);
  bool refreshOne(FileSearcher& searcher, std::size_t i);
  bool subagents(FileSearcher& searcher, const std::string& path, std::vector<FileUsage>& out);
  bool mayHaveFolder(const std::string& dir, const std::string& name);
  void keep(const std::string& path, const FactsMap::value_type* known, bool held, StoredFacts&& read);
  void end(bool complete);

  const SearchTargets targets_;
  std::string indexDir_;
  const RefreshOptions options_;
  std::once_flag loadOnce_;
  bool loaded_ = false;  // known_ given
  FactsMap known_;       // as the directory kept them; read-only once loaded

  std::mutex factsMu_;
  // By the workers, this time: facts that differ from the stored ones (or
  // have none stored), and the stored ones that were found to hold still.
  FactsMap found_;
  std::vector<const FactsMap::value_type*> held_;  // of known_
  std::vector<FoundFacts> pending_;

  // By directory of session files: the names in it that are not plain
  // files (nothing when it could not be listed).
  using Names = std::unordered_set<std::string>;
  std::mutex foldersMu_;
  std::unordered_map<std::string, std::shared_ptr<const Names>> folders_;

  FilePool pool_;  // last: its workers go first
};

}  // namespace korvel::history
