#include "app/search_texts.h"

#include <algorithm>
#include <future>
#include <utility>

#include "history/match.h"

namespace korvel::app {

namespace {

// Appends the folded search text of `s` to `out`. The title is one of these
// fields (or the ID), so it needs no line of its own.
void appendSearchText(const history::Session& s, std::string& out) {
  auto add = [&out](std::string_view t) {
    history::appendFolded(t, out);
    out += '\n';
  };
  add(s.AISummary);
  add(s.FirstMsg);
  add(s.CustomTitle);
  add(s.AwaySummary);
  for (const auto& item : s.Completed) add(item);
  for (const auto& item : s.Pending) add(item);
  add(s.Cwd);
  if (s.Cwd.find('\\') != std::string::npos) {
    // The directory as the column groups it, with forward slashes.
    std::string slashed = s.Cwd;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    add(slashed);
  }
  add(s.ID);
}

// The texts of a run of sessions, into one buffer with their spans (from
// the buffer's start).
struct Run {
  std::vector<const history::Session*> sessions;
  std::string bytes;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // begin, size

  void fold() {
    std::size_t size = 0;
    for (const history::Session* s : sessions) {
      size += s->AISummary.size() + s->FirstMsg.size() + s->CustomTitle.size() + s->AwaySummary.size() +
              2 * s->Cwd.size() + s->ID.size() + 8;
    }
    bytes.reserve(size + size / 8);
    spans.reserve(sessions.size());
    for (const history::Session* s : sessions) {
      const std::size_t begin = bytes.size();
      appendSearchText(*s, bytes);
      spans.emplace_back(begin, bytes.size() - begin);
    }
  }
};

// Below this many sessions the texts are folded on one thread.
constexpr std::size_t kSplitAt = 2000;

}  // namespace

std::string sessionSearchText(const history::Session& s) {
  std::string text;
  appendSearchText(s, text);
  return text;
}

void SearchTexts::build(const std::vector<history::ProjectPtr>& projects) {
  clear();
  first_.reserve(projects.size() + 1);
  // The sessions in list order, in two halves: the second folded on a
  // thread of its own while this one folds the first.
  Run runs[2];
  std::size_t total = 0;
  for (const auto& project : projects) total += project->Sessions.size();
  for (const auto& project : projects) {
    first_.push_back(runs[0].sessions.size() + runs[1].sessions.size());
    for (const auto& s : project->Sessions) {
      Run& run = total >= kSplitAt && runs[0].sessions.size() >= total / 2 ? runs[1] : runs[0];
      run.sessions.push_back(s.get());
    }
  }
  first_.push_back(total);
  if (!runs[1].sessions.empty()) {
    auto second = std::async(std::launch::async, [&runs] { runs[1].fold(); });
    runs[0].fold();
    second.get();
  } else {
    runs[0].fold();
  }
  const std::size_t shift = runs[0].bytes.size();
  bytes_ = std::move(runs[0].bytes);
  bytes_ += runs[1].bytes;
  spans_.reserve(total);
  for (const auto& [begin, size] : runs[0].spans) spans_.push_back({begin, size});
  for (const auto& [begin, size] : runs[1].spans) spans_.push_back({shift + begin, size});
}

void SearchTexts::clear() {
  bytes_.clear();
  spans_.clear();
  first_.clear();
  unused_ = 0;
}

bool SearchTexts::fits(const std::vector<history::ProjectPtr>& projects) const {
  if (first_.size() != projects.size() + 1) return false;
  for (std::size_t p = 0; p < projects.size(); ++p) {
    if (first_[p + 1] - first_[p] != projects[p]->Sessions.size()) return false;
  }
  return true;
}

void SearchTexts::replace(std::size_t p, std::size_t j, std::string_view text) {
  Span& s = spans_[first_[p] + j];
  unused_ += s.size;
  s = {bytes_.size(), text.size()};
  bytes_ += text;
  if (unused_ > bytes_.size() / 2) compact();
}

void SearchTexts::compact() {
  std::string bytes;
  bytes.reserve(bytes_.size() - unused_);
  for (Span& s : spans_) {
    const std::size_t begin = bytes.size();
    bytes.append(bytes_, s.begin, s.size);
    s.begin = begin;
  }
  bytes_ = std::move(bytes);
  unused_ = 0;
}

}  // namespace korvel::app
