#include "history/search.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "history/file_searcher.h"
#include "history/snippet.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace korvel::history {

ContentSearch::ContentSearch(SearchTargets targets, Query query, int threads,
                             std::string indexDir)
    : targets_(targets ? std::move(targets) : std::make_shared<const std::vector<SearchTarget>>()),
      query_(std::move(query)),
      indexDir_(std::move(indexDir)),
      pool_(targets_->size()) {
  if (!indexDir_.empty() && !makeSearchIndexDir(indexDir_)) indexDir_.clear();
  pool_.start(threads, [this]() -> FilePool::PerFile {
    auto searcher = std::make_shared<FileSearcher>(query_, pool_.stopping());
    return [this, searcher](std::size_t i) { return searchOne(*searcher, i); };
  });
}

ContentSearch::~ContentSearch() { cancel(); }

// Searches target i: false when stopped before its end.
bool ContentSearch::searchOne(FileSearcher& searcher, std::size_t i) {
  if (query_.empty()) return true;
  std::int64_t hits = 0;
  HitLine first;
  ReadOutcome out = ReadOutcome::Unreadable;
  try {
    const std::string& path = (*targets_)[i].filePath;
    out = indexDir_.empty() ? searcher.search(path, hits, first)
                            : searcher.searchIndexed(path, indexFileOf(indexDir_, path), hits, first);
  } catch (const std::exception&) {
    out = ReadOutcome::Unreadable;  // out of memory on a huge line: passed over
  }
  if (out == ReadOutcome::Stopped) return false;
  if (out == ReadOutcome::Read && hits > 0) publish({(*targets_)[i].sessionID, hits, first});
  return true;
}

std::optional<Snippet> hitSnippet(const std::string& path, const HitLine& first, const Query& q) {
  if (q.empty()) return std::nullopt;
  static const std::atomic<bool> kNeverStop{false};
  FileSearcher searcher(q, kNeverStop);
  std::string text;
  try {
    if (!searcher.hitText(path, first, text)) {
      std::int64_t hits = 0;
      HitLine now;
      if (searcher.search(path, hits, now) != ReadOutcome::Read || hits == 0 ||
          !searcher.hitText(path, now, text)) {
        return std::nullopt;
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory on a huge line
  }
  return snippetOf(text, q);
}

void ContentSearch::publish(SearchHit hit) {
  bool first = false;
  {
    std::lock_guard lock(hitsMu_);
    pending_.push_back(std::move(hit));
    first = !std::exchange(anyHit_, true);
  }
  pool_.news(first);
}

void ContentSearch::cancel() { pool_.cancel(); }

void ContentSearch::stop() { pool_.stop(); }

std::vector<SearchHit> ContentSearch::takeHits() {
  std::lock_guard lock(hitsMu_);
  std::vector<SearchHit> out;
  out.swap(pending_);
  return out;
}

SearchProgress ContentSearch::progress() const { return pool_.progress(); }

bool ContentSearch::waitForNews(std::chrono::milliseconds timeout) { return pool_.waitForNews(timeout); }

IndexRefresh::IndexRefresh(SearchTargets targets, std::string indexDir, RefreshOptions options)
    : IndexRefresh(std::move(targets), std::move(indexDir), options, FactsMap(), false) {}

IndexRefresh::IndexRefresh(SearchTargets targets, std::string indexDir, RefreshOptions options, FactsMap known)
    : IndexRefresh(std::move(targets), std::move(indexDir), options, std::move(known), true) {}

IndexRefresh::IndexRefresh(SearchTargets targets, std::string indexDir, RefreshOptions options, FactsMap known,
                           bool loaded)
    : targets_(targets ? std::move(targets) : std::make_shared<const std::vector<SearchTarget>>()),
      indexDir_(std::move(indexDir)),
      options_(options),
      loaded_(loaded),
      known_(std::move(known)),
      pool_(targets_->size()) {
  if (indexDir_.empty() || !makeSearchIndexDir(indexDir_)) indexDir_.clear();
  static const Query kNothing;
  pool_.start(
      options_.threads,
      [this]() -> FilePool::PerFile {
        // On a worker: the facts file is read off the caller's thread.
        std::call_once(loadOnce_, [this] {
          if (!indexDir_.empty() && !loaded_) known_ = loadSessionFacts(indexDir_);
        });
        auto searcher = std::make_shared<FileSearcher>(kNothing, pool_.stopping());
        searcher->countUsage(options_.countUsage);
        return [this, searcher](std::size_t i) { return refreshOne(*searcher, i); };
      },
      [this](bool complete) { end(complete); });
}

// Refreshes target i: false when stopped before its end.
bool IndexRefresh::refreshOne(FileSearcher& searcher, std::size_t i) {
  if (indexDir_.empty()) return true;
  const std::string& path = (*targets_)[i].filePath;
  const auto it = known_.find(path);
  const FactsMap::value_type* known = it == known_.end() ? nullptr : &*it;
  StoredFacts read;
  bool held = false;  // the stored facts hold, as they are
  ReadOutcome out = ReadOutcome::Unreadable;
  platform::FileIdentity id;
  if (options_.factsOnly && known != nullptr && !platform::fileIdentity(path, id) && id == known->second.identity) {
    held = true;
    out = ReadOutcome::Read;
  } else {
    try {
      out = searcher.refresh(path, indexFileOf(indexDir_, path), known == nullptr ? nullptr : &known->second, read);
    } catch (const std::exception&) {
      out = ReadOutcome::Unreadable;  // out of memory on a huge line: passed over
    }
  }
  if (out == ReadOutcome::Stopped) return false;
  const StoredFacts& facts = held ? known->second : read;
  if (out == ReadOutcome::Read && facts.identity.size >= 0) {
    std::vector<FileUsage> parts;
    if (options_.countUsage && !subagents(searcher, path, parts)) return false;
    {
      std::lock_guard lock(factsMu_);
      pending_.push_back({(*targets_)[i].sessionID, facts.identity.mtime, facts.facts, std::move(parts)});
      keep(path, known, held, std::move(read));
    }
    pool_.news(false);
  }
  return true;
}

// Under factsMu_: the facts found for `path` kept for the end, `read` or,
// when `held`, those stored (`known`). Stored facts that hold are not
// copied again.
void IndexRefresh::keep(const std::string& path, const FactsMap::value_type* known, bool held,
                        StoredFacts&& read) {
  if (known != nullptr && (held || read == known->second)) {
    held_.push_back(known);
    return;
  }
  found_[path] = std::move(read);
}

// The usage of the sub-agents' transcripts of the session file `path`
// (beside it, in ID/subagents/); false when stopped.
bool IndexRefresh::subagents(FileSearcher& searcher, const std::string& path, std::vector<FileUsage>& out) {
  constexpr std::string_view kSuffix = ".jsonl";
  if (path.size() <= kSuffix.size() || path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return true;
  }
  const std::string folder = path.substr(0, path.size() - kSuffix.size());
  if (!mayHaveFolder(platform::dirName(folder), platform::baseName(folder))) return true;  // none
  const std::string dir = platform::joinPath(folder, "subagents");
  std::vector<platform::DirEntry> entries;
  if (platform::listDir(dir, entries)) return true;  // none
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const platform::DirEntry& e : entries) {
    if (e.kind == platform::EntryKind::Directory || e.name.size() <= kSuffix.size() ||
        e.name.compare(e.name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      continue;
    }
    const std::string part = platform::joinPath(dir, e.name);
    const auto it = known_.find(part);
    const FactsMap::value_type* known = it == known_.end() ? nullptr : &*it;
    StoredFacts facts;
    ReadOutcome got = ReadOutcome::Unreadable;
    try {
      got = searcher.facts(part, known == nullptr ? nullptr : &known->second, facts);
    } catch (const std::exception&) {
      got = ReadOutcome::Unreadable;
    }
    if (got == ReadOutcome::Stopped) return false;
    if (got != ReadOutcome::Read || facts.identity.size < 0) continue;
    out.push_back(facts.facts.usage);
    std::lock_guard lock(factsMu_);
    keep(part, known, false, std::move(facts));
  }
  return true;
}

// Whether `dir` holds an entry `name` that may be a folder (anything but a
// plain file), from one listing of `dir`; true when it cannot be listed.
bool IndexRefresh::mayHaveFolder(const std::string& dir, const std::string& name) {
  std::shared_ptr<const Names> names;
  bool listed = false;
  {
    std::lock_guard lock(foldersMu_);
    if (const auto it = folders_.find(dir); it != folders_.end()) {
      names = it->second;
      listed = true;
    }
  }
  if (!listed) {
    std::vector<platform::DirEntry> entries;
    if (!platform::listDir(dir, entries)) {
      auto list = std::make_shared<Names>();
      for (platform::DirEntry& e : entries) {
        if (e.kind != platform::EntryKind::File) list->insert(std::move(e.name));
      }
      names = std::move(list);
    }
    std::lock_guard lock(foldersMu_);
    folders_.emplace(dir, names);  // another worker's listing, if one came first, is as good
  }
  return !names || names->count(name) > 0;
}

// In the last worker out: keeps the facts and, when every file was done,
// removes the index files of sessions that are gone.
void IndexRefresh::end(bool complete) {
  if (indexDir_.empty()) return;
  {
    std::lock_guard lock(factsMu_);  // the last worker out: nobody adds to it now
    // What was not reached this time still holds where its file is as it
    // was; when every file was done, only what was found is kept. Written
    // only when that differs from what is stored.
    // (found_ holds nothing that is stored as it is.)
    bool same = found_.empty();
    if (same && complete) {
      std::sort(held_.begin(), held_.end());
      held_.erase(std::unique(held_.begin(), held_.end()), held_.end());
      same = held_.size() == known_.size();
    }
    if (!same) {
      FactsMap keep = std::move(found_);
      if (complete) {
        for (const FactsMap::value_type* h : held_) keep.emplace(*h);
      } else {
        for (const auto& [path, f] : known_) keep.emplace(path, f);
      }
      saveSessionFacts(indexDir_, keep);
    }
  }
  // A reader of the facts alone leaves the index files to korvel's own
  // refresh, which looks at each of them.
  if (!complete || options_.factsOnly) return;
  // Every file done: index files of no target belong to sessions that are
  // gone. The end is told once they are removed.
  std::vector<std::string> kept;
  kept.reserve(targets_->size());
  for (const SearchTarget& t : *targets_) kept.push_back(t.filePath);
  pruneSearchIndex(indexDir_, kept);
}

std::vector<FoundFacts> IndexRefresh::takeFacts() {
  std::lock_guard lock(factsMu_);
  std::vector<FoundFacts> out;
  out.swap(pending_);
  return out;
}

IndexRefresh::~IndexRefresh() { cancel(); }

void IndexRefresh::cancel() { pool_.cancel(); }

void IndexRefresh::stop() { pool_.stop(); }

SearchProgress IndexRefresh::progress() const { return pool_.progress(); }

bool IndexRefresh::waitForNews(std::chrono::milliseconds timeout) { return pool_.waitForNews(timeout); }

}  // namespace korvel::history
