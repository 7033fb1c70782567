#pragma once
// Turns the bytes a terminal sends into messages: KeyMsg, MouseMsg and
// PasteMsg. Pure: it is fed bytes and returns messages, so it can be tested
// without a terminal and serve any platform.
//
// Keys are decoded by libtermkey. SGR mouse reports (ESC [ < b ; x ; y M/m)
// and bracketed pastes (ESC [ 200 ~ ... ESC [ 201 ~) are taken out of the
// stream before libtermkey sees it: libtermkey 0.22 turns an SGR report into
// stray key presses and knows nothing of pastes.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tui/program.h"

namespace korvel::tui {

class InputDecoder {
 public:
  InputDecoder();
  ~InputDecoder();
  InputDecoder(const InputDecoder&) = delete;
  InputDecoder& operator=(const InputDecoder&) = delete;

  // Decodes `bytes` after those held from earlier calls. A sequence cut off
  // at the end is held until the rest arrives.
  std::vector<Msg> feed(std::string_view bytes);

  // True when held bytes may be a key on their own or the start of a longer
  // sequence (a lone ESC). The caller waits `waitMs()` for more and then
  // calls `flush`. A paste waits for its end however long it takes.
  bool pending() const;
  int waitMs() const;
  // Decodes the held bytes as they are: a lone ESC becomes "esc".
  std::vector<Msg> flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::tui
