#include "app/search_texts.h"

#include <algorithm>

#include "history/match.h"

namespace korvel::app {

std::string sessionSearchText(const history::Session& s) {
  // The title is one of these fields (or the ID), so it needs no line of
  // its own.
  std::string text;
  auto add = [&text](std::string_view t) {
    text.append(t);
    text += '\n';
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
  return history::foldCase(text);
}

void SearchTexts::build(const std::vector<history::ProjectPtr>& projects) {
  clear();
  first_.reserve(projects.size() + 1);
  for (const auto& project : projects) {
    first_.push_back(spans_.size());
    for (const auto& s : project->Sessions) {
      const std::string text = sessionSearchText(*s);
      spans_.push_back({bytes_.size(), text.size()});
      bytes_ += text;
    }
  }
  first_.push_back(spans_.size());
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
