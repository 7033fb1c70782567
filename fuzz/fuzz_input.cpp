// Terminal input decoding and frame-line clipping on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tui/input.h"
#include "tui/renderer.h"

using namespace korvel::tui;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Any bytes, cut into pieces of any size, decode without harm.
  InputDecoder d;
  for (std::size_t i = 0; i < in.size();) {
    std::size_t n = 1 + static_cast<unsigned char>(in[i]) % 7;
    d.feed(in.substr(i, n));
    i += n;
  }
  d.flush();

  // A paste holds anything but its end marker and comes out whole, as one message.
  std::string body(in);
  for (std::size_t at; (at = body.find("\x1b[201~")) != std::string::npos;) body.erase(at, 1);
  InputDecoder p;
  std::vector<Msg> msgs = p.feed("\x1b[200~" + body + "\x1b[201~");
  if (msgs.size() != 1) std::abort();
  auto* paste = std::any_cast<PasteMsg>(&msgs[0]);
  if (!paste || paste->text != body) std::abort();

  // A clipped line never takes more cells than it is given.
  const int width = size ? data[0] % 120 : 0;
  if (clipLine(in, width).cells > width) std::abort();
  return 0;
}
