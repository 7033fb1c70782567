#include "app/search_texts.h"

#include <algorithm>
#include <future>
#include <unordered_map>
#include <utility>

#include "history/match.h"

namespace korvel::app {

namespace {

// Appends the search text of `s` to `out`, each field through `add`. The
// title is one of these fields (or the ID), so it needs no line of its own.
// The ID comes last: sessionID() finds it there.
template <typename Add>
void appendFields(const history::Session& s, Add add) {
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

void appendSearchText(const history::Session& s, std::string& out) {
  appendFields(s, [&out](std::string_view t) {
    history::appendFolded(t, out);
    out += '\n';
  });
}

// The last line of an unfolded text: the session's ID.
std::string_view sessionID(std::string_view raw) {
  if (raw.size() < 2) return {};
  const std::size_t nl = raw.rfind('\n', raw.size() - 2);
  return nl == std::string_view::npos ? raw.substr(0, raw.size() - 1)
                                      : raw.substr(nl + 1, raw.size() - nl - 2);
}

// Below this many sessions the texts are folded on one thread.
constexpr std::size_t kSplitAt = 2000;

}  // namespace

std::string sessionSearchText(const history::Session& s) {
  std::string text;
  appendSearchText(s, text);
  return text;
}

void SearchTexts::build(const std::vector<history::ProjectPtr>& projects, const SearchTexts* previous) {
  take(projects);
  fold(previous);
}

void SearchTexts::take(const std::vector<history::ProjectPtr>& projects) {
  clear();
  std::size_t total = 0, size = 0;
  for (const auto& project : projects) {
    total += project->Sessions.size();
    for (const auto& s : project->Sessions) {
      size += s->AISummary.size() + s->FirstMsg.size() + s->CustomTitle.size() + s->AwaySummary.size() +
              2 * s->Cwd.size() + s->ID.size() + 8;
    }
  }
  first_.reserve(projects.size() + 1);
  raw_.reserve(total);
  rawBytes_.reserve(size + size / 8);
  for (const auto& project : projects) {
    first_.push_back(raw_.size());
    for (const auto& s : project->Sessions) {
      const std::size_t begin = rawBytes_.size();
      appendFields(*s, [this](std::string_view t) {
        rawBytes_ += t;
        rawBytes_ += '\n';
      });
      raw_.push_back({begin, rawBytes_.size() - begin});
    }
  }
  first_.push_back(total);
}

void SearchTexts::fold(const SearchTexts* previous) {
  // The previous list's texts by session ID, where they are still known
  // unfolded.
  std::unordered_map<std::string_view, std::size_t> before;
  if (previous != nullptr && previous->folded_) {
    before.reserve(previous->raw_.size());
    for (std::size_t i = 0; i < previous->raw_.size(); ++i) {
      if (previous->raw_[i].begin != kNoRaw) before.emplace(sessionID(previous->rawText(i)), i);
    }
  }
  // Appends the folded text of session i to `out`; true when it was taken over.
  auto foldOne = [&](std::size_t i, std::string& out) {
    const std::string_view raw = rawText(i);
    if (!before.empty()) {
      auto it = before.find(sessionID(raw));
      if (it != before.end() && previous->rawText(it->second) == raw) {
        const Span& s = previous->spans_[it->second];
        out.append(previous->bytes_, s.begin, s.size);
        return true;
      }
    }
    // Field by field, as appendSearchText folds them.
    for (std::size_t at = 0; at < raw.size();) {
      const std::size_t nl = raw.find('\n', at);
      const std::size_t end = nl == std::string_view::npos ? raw.size() : nl;
      history::appendFolded(raw.substr(at, end - at), out);
      out += '\n';
      at = end + 1;
    }
    return false;
  };
  // The sessions in two halves: the second folded on a thread of its own
  // while this one folds the first.
  struct Half {
    std::size_t from = 0, to = 0;
    std::string bytes;
    std::vector<Span> spans;
    std::size_t reused = 0;
  };
  const std::size_t total = raw_.size();
  const std::size_t mid = total >= kSplitAt ? total / 2 : total;
  Half halves[2] = {{0, mid, {}, {}, 0}, {mid, total, {}, {}, 0}};
  auto run = [&](Half& h) {
    std::size_t size = 0;
    for (std::size_t i = h.from; i < h.to; ++i) size += raw_[i].size;
    h.bytes.reserve(size + size / 8);
    h.spans.reserve(h.to - h.from);
    for (std::size_t i = h.from; i < h.to; ++i) {
      const std::size_t begin = h.bytes.size();
      h.reused += foldOne(i, h.bytes) ? 1 : 0;
      h.spans.push_back({begin, h.bytes.size() - begin});
    }
  };
  if (mid < total) {
    auto second = std::async(std::launch::async, [&] { run(halves[1]); });
    run(halves[0]);
    second.get();
  } else {
    run(halves[0]);
  }
  bytes_ = std::move(halves[0].bytes);
  const std::size_t shift = bytes_.size();
  bytes_ += halves[1].bytes;
  spans_ = std::move(halves[0].spans);
  spans_.reserve(total);
  for (const Span& s : halves[1].spans) spans_.push_back({shift + s.begin, s.size});
  unused_ = 0;
  reused_ = halves[0].reused + halves[1].reused;
  folded_ = true;
}

void SearchTexts::clear() {
  bytes_.clear();
  spans_.clear();
  first_.clear();
  rawBytes_.clear();
  raw_.clear();
  unused_ = 0;
  folded_ = false;
  reused_ = 0;
}

bool SearchTexts::fits(const std::vector<history::ProjectPtr>& projects) const {
  if (!folded_ || first_.size() != projects.size() + 1) return false;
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
  // Its unfolded text is no longer the one folded: never taken over.
  raw_[first_[p] + j].begin = kNoRaw;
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
