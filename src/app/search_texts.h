#pragma once
// The text the history filter matches a query against, one per session,
// case-folded once when a scan lands so that a key press folds nothing.
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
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
//
// Made in two steps, so that the slow one can run off the loop: take()
// copies the sessions' texts as they are (a copy of bytes, on the loop,
// which owns the sessions), fold() folds the copy (anywhere). The copy is
// kept, so that the next fold, for a list from a later scan, takes over the
// folded text of every session whose text did not change.
class SearchTexts {
 public:
  // Folds every session of `projects`: take() and fold().
  void build(const std::vector<history::ProjectPtr>& projects, const SearchTexts* previous = nullptr);
  // The unfolded texts of every session of `projects`; not yet usable.
  void take(const std::vector<history::ProjectPtr>& projects);
  // Folds what take() copied. A session whose text is in `previous`
  // (folded texts of another list, of the same session ID and the same
  // unfolded text) takes its folded text from there.
  void fold(const SearchTexts* previous = nullptr);
  void clear();
  // Folded, for a list of this shape: as many projects, as many sessions in
  // each. (A list of the same shape with other sessions is not told apart;
  // the texts are made again whenever a scan replaces the list.)
  bool fits(const std::vector<history::ProjectPtr>& projects) const;
  // Folded (for whatever list).
  bool ready() const { return folded_; }
  // How many sessions' folded texts the last fold() took over from `previous`.
  std::size_t reused() const { return reused_; }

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
  static constexpr std::size_t kNoRaw = static_cast<std::size_t>(-1);
  void compact();
  std::string_view rawText(std::size_t i) const {
    const Span& s = raw_[i];
    return s.begin == kNoRaw ? std::string_view() : std::string_view(rawBytes_.data() + s.begin, s.size);
  }

  std::string bytes_;
  std::vector<Span> spans_;          // every session, project by project
  std::vector<std::size_t> first_;  // per project, its first span; one more at the end
  std::size_t unused_ = 0;          // bytes of replaced texts
  // The unfolded texts, parallel to spans_; begin kNoRaw once replaced.
  std::string rawBytes_;
  std::vector<Span> raw_;
  bool folded_ = false;
  std::size_t reused_ = 0;
};

// Texts being folded elsewhere; get() waits for them.
using PendingTexts = std::shared_future<std::shared_ptr<const SearchTexts>>;

}  // namespace korvel::app
