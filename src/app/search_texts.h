#pragma once
// The text the history filter matches a query against, one per session,
// case-folded once when a scan lands so that a key press folds nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "history/session.h"

namespace korvel::app {

// The case-folded text a query is matched against: the session's title, AI
// summary, first message, custom title, away summary, done and pending
// items, directory path and ID, one per line (a word never spans two).
std::string sessionSearchText(const history::Session& s);

// The search text of every session, parallel to a project list and its
// sessions, all in one buffer: a key press tests every session, and reading
// one buffer in order is several times faster than visiting tens of
// thousands of separate strings once they no longer fit in the cache.
class SearchTexts {
 public:
  // Folds every session of `projects`.
  void build(const std::vector<history::ProjectPtr>& projects);
  void clear();
  // Made for a list of this shape: as many projects, as many sessions in
  // each. (A list of the same shape with other sessions is not told apart;
  // the texts are made again whenever a scan replaces the list.)
  bool fits(const std::vector<history::ProjectPtr>& projects) const;

  // Session `j` of project `p`; both in range.
  std::string_view text(std::size_t p, std::size_t j) const {
    const Span& s = spans_[first_[p] + j];
    return {bytes_.data() + s.begin, s.size};
  }
  // Session `j` of project `p` has a new text (its summary changed). The
  // old bytes stay unused until the buffer is compacted.
  void replace(std::size_t p, std::size_t j, std::string_view text);

 private:
  struct Span {
    std::size_t begin = 0;
    std::size_t size = 0;
  };
  void compact();

  std::string bytes_;
  std::vector<Span> spans_;          // every session, project by project
  std::vector<std::size_t> first_;  // per project, its first span; one more at the end
  std::size_t unused_ = 0;          // bytes of replaced texts
};

}  // namespace korvel::app
