#include "tui/input.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace korvel::tui {
namespace {

std::string describe(const Msg& m) {
  if (auto* k = std::any_cast<KeyMsg>(&m)) return "key:" + k->key;
  if (auto* p = std::any_cast<PasteMsg>(&m)) return "paste:" + p->text;
  if (auto* mm = std::any_cast<MouseMsg>(&m)) {
    static const char* const kActions[] = {"press",     "release",   "motion",    "wheelup",
                                           "wheeldown", "wheelleft", "wheelright"};
    std::string s = "mouse:" + std::to_string(mm->x) + "," + std::to_string(mm->y) + " b" +
                    std::to_string(mm->button) + " " + kActions[static_cast<int>(mm->action)];
    if (mm->shift) s += " shift";
    if (mm->alt) s += " alt";
    if (mm->ctrl) s += " ctrl";
    return s;
  }
  return "other";
}

void append(std::vector<std::string>& out, const std::vector<Msg>& msgs) {
  for (const auto& m : msgs) out.push_back(describe(m));
}

// Feeds `chunks` one after another, then lets the wait for more run out.
std::vector<std::string> decode(const std::vector<std::string>& chunks) {
  InputDecoder d;
  std::vector<std::string> out;
  for (const auto& c : chunks) append(out, d.feed(c));
  if (d.pending()) append(out, d.flush());
  EXPECT_FALSE(d.pending());
  return out;
}

using Strings = std::vector<std::string>;

struct Case {
  std::string bytes;
  Strings want;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      // Arrows, in normal and in application cursor mode.
      {"\x1b[A", {"key:up"}},
      {"\x1b[B", {"key:down"}},
      {"\x1b[C", {"key:right"}},
      {"\x1b[D", {"key:left"}},
      {"\x1bOA", {"key:up"}},
      // ESC alone (after the wait) against ESC starting a sequence.
      {"\x1b", {"key:esc"}},
      {"\x1b\x1b[A", {"key:alt+up"}},  // ESC before a sequence is alt, as typed
      {"\x1b[Z", {"key:shift+tab"}},
      {"\x1b[15~", {"key:f5"}},
      {"\x1bOP", {"key:f1"}},
      {"\x1b[1;3P", {"key:alt+f1"}},
      {"\x1b[15;2~", {"key:shift+f5"}},
      {"\x03", {"key:ctrl+c"}},
      {"\x7f", {"key:backspace"}},
      {"\r", {"key:enter"}},
      {"\t", {"key:tab"}},
      {" ", {"key:space"}},
      {"q", {"key:q"}},
      {"1", {"key:1"}},
      {"A", {"key:A"}},
      {"工", {"key:工"}},
      {"é", {"key:é"}},
      {"qj", {"key:q", "key:j"}},
      {"\x1bx", {"key:alt+x"}},
      {"\x1b\x03", {"key:ctrl+alt+c"}},
      {"\x1b ", {"key:alt+space"}},
      {"\x1b[3~", {"key:delete"}},
      {"\x1b[5~", {"key:pgup"}},
      {"\x1b[6~", {"key:pgdown"}},
      {"\x1b[H", {"key:home"}},
      {"\x1b[F", {"key:end"}},
      {"\x1b[1~", {"key:home"}},
      {"\x1b[4~", {"key:end"}},
      {"\x1b[2~", {"key:insert"}},
      {"\x1b[27;5;97~", {"key:ctrl+a"}},  // xterm's modifyOtherKeys
      {"\x1b[97;3u", {"key:alt+a"}},
      {"\x1b\x1b", {"key:alt+esc"}},
      {"\x1b\x1b\x1b[A", {"key:esc", "key:alt+up"}},
      // Modifier prefixes always in the order ctrl, alt, shift, meta, hyper, super.
      {"\x1b[1;2A", {"key:shift+up"}},
      {"\x1b[1;5A", {"key:ctrl+up"}},
      {"\x1b[1;8A", {"key:ctrl+alt+shift+up"}},
      {"\x1b[1;9A", {"key:meta+up"}},
      {"\x1b[1;17A", {"key:hyper+up"}},
      {"\x1b[1;33A", {"key:super+up"}},
      {"\x1b[1;64A", {"key:ctrl+alt+shift+meta+hyper+super+up"}},
      // Mouse reports, SGR and the older X10 form.
      {"\x1b[<0;10;5M", {"mouse:9,4 b1 press"}},
      {"\x1b[<0;10;5m", {"mouse:9,4 b1 release"}},
      {"\x1b[<2;300;200M", {"mouse:299,199 b3 press"}},
      {"\x1b[<64;1;1M", {"mouse:0,0 b4 wheelup"}},
      {"\x1b[<65;1;1M", {"mouse:0,0 b5 wheeldown"}},
      {"\x1b[<32;3;4M", {"mouse:2,3 b1 motion"}},
      {"\x1b[<35;3;4M", {"mouse:2,3 b0 motion"}},
      {"\x1b[<28;2;2M", {"mouse:1,1 b1 press shift alt ctrl"}},
      {"\x1b[M !!", {"mouse:0,0 b1 press"}},
      {"\x1b[M#\xff\x80", {"mouse:222,95 b0 release"}},  // X10 bytes are not UTF-8
      // Pastes come whole, whatever they hold.
      {"\x1b[200~hello world\x1b[201~", {"paste:hello world"}},
      {"\x1b[200~\x1b[A q\r\x03\x1b[<0;1;1M\x1b[201~", {"paste:\x1b[A q\r\x03\x1b[<0;1;1M"}},
      {"\x1b[200~\x1b[201~", {"paste:"}},
      {"a\x1b[<0;1;1Mb\x1b[200~p\x1b[201~c",
       {"key:a", "mouse:0,0 b1 press", "key:b", "paste:p", "key:c"}},
      {"\x1b\x1b[<0;1;1M", {"key:esc", "mouse:0,0 b1 press"}},
      {"\x1b[200~x\x1b[201~\x1b", {"paste:x", "key:esc"}},
      // The terminal's own reports are not keys (libtermkey would crash on
      // some and make up keys from others).
      {"a\x1b[!Db", {"key:a", "key:b"}},
      {"\x1b[ q\x1b[2 q", {}},
      {"\x1b[?1;2c\x1b[>0;10;1c\x1b[?D\x1b[=5u", {}},
      {"\x1b[<D\x1b[<1;2Mx", {"key:x"}},  // malformed mouse reports
      {"\x1b[<123456;1;1M", {}},
      // Strings the terminal reports (OSC, DCS), unless no end comes: then
      // they were typed.
      {"\x1b]11;rgb:0000/0000/0000\x1b\\x\x1bP1$r0m\x1b\\y\x1b]0;t\a", {"key:x", "key:y"}},
      {"\x1b]", {"key:alt+]"}},
      {"\x1bPq", {"key:alt+P", "key:q"}},
      // Bytes that are no UTF-8 are dropped (a stray 0x9B would be an 8-bit CSI).
      {"\x9b!Dx", {"key:!", "key:D", "key:x"}},
      {"q\xe5!\xff", {"key:q", "key:!"}},
      {"\xe5\xb7", {}},  // cut off, and nothing more came
  };
  return kCases;
}

TEST(InputDecoder, KeyStringsMouseAndPaste) {
  for (const auto& c : cases())
    EXPECT_EQ(decode({c.bytes}), c.want) << testing::PrintToString(c.bytes);
}

// Terminals hand input over in pieces of any size: every cut gives the same
// messages as the whole.
TEST(InputDecoder, SequencesSplitAcrossReads) {
  for (const auto& c : cases()) {
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      EXPECT_EQ(decode({c.bytes.substr(0, cut), c.bytes.substr(cut)}), c.want)
          << testing::PrintToString(c.bytes) << " cut at " << cut;
    }
    Strings bytes;
    for (char b : c.bytes) bytes.emplace_back(1, b);
    EXPECT_EQ(decode(bytes), c.want) << testing::PrintToString(c.bytes) << " byte by byte";
  }
}

// Sequences that crash libtermkey 0.22 or that it returns half-made keys
// for (found by fuzzing): decoding goes on with the next key.
TEST(InputDecoder, SurvivesSequencesLibtermkeyMishandles) {
  for (const char* bytes : {"\x1b[!D", "\x1b[ D", "\x1b[;u", "\x9b!D", "\x1b[1;\x1b&A", "\x1b[?D",
                            "\x1b[<D", "\x1b[\xe1\xa4\xa4;u", "\x1b[15115584315585584555u",
                            "\x1b[151=1558431=5558=555458u", "\x1b[151=1558431=555\x15" "8=555458u",
                            "\x1b[1:5115584315:585584555u",
                            // Numbers missing where libtermkey reads them, or
                            // more than it keeps.
                            "\x1b[u", "\x1b[~", "\x1b[;5~", "\x1b[27~", "\x1b[27;5~",
                            "\x1b[27;5;~", "\x1b[;;;;;;;;;;;;;;;;1A", "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17~"}) {
    Strings got = decode({std::string(bytes) + "x"});
    ASSERT_FALSE(got.empty()) << testing::PrintToString(bytes);
    EXPECT_EQ(got.back(), "key:x") << testing::PrintToString(bytes);
  }
}

// A long run of ESC (a key held down, or junk) once hung the decoder with
// libtermkey's buffer full, or sent libtermkey reading outside it.
TEST(InputDecoder, LongRunsOfEscape) {
  const std::string run(300, '\x1b');
  std::vector<std::string> pairs(200, "\x1b\x1b");
  pairs.push_back("x");
  std::vector<std::string> singles(300, "\x1b");
  singles.push_back("[A");
  struct Case {
    std::vector<std::string> chunks;
    std::string last;
  };
  const Case kCases[] = {
      {{run + "x"}, "key:alt+x"},
      {{run, "x"}, "key:alt+x"},
      {pairs, "key:alt+x"},
      {singles, "key:alt+up"},
  };
  for (const auto& c : kCases) {
    Strings got = decode(c.chunks);
    ASSERT_GE(got.size(), 290u);
    EXPECT_EQ(got.back(), c.last);
    got.pop_back();
    for (const auto& k : got) ASSERT_EQ(k, "key:esc");
  }
  // The decoder is sound afterwards.
  InputDecoder d;
  d.feed(run);
  d.flush();
  Strings after;
  append(after, d.feed("q"));
  EXPECT_EQ(after, Strings{"key:q"});
}

TEST(InputDecoder, LoneEscWaitsButPasteDoesNot) {
  InputDecoder d;
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_TRUE(d.pending());
  EXPECT_GT(d.waitMs(), 0);
  Strings got;
  append(got, d.flush());
  EXPECT_EQ(got, Strings{"key:esc"});
  EXPECT_FALSE(d.pending());

  // An open paste is not cut short by the wait: it waits for its end.
  EXPECT_TRUE(d.feed("\x1b[200~abc\x1b[20").empty());
  EXPECT_FALSE(d.pending());
  EXPECT_TRUE(d.flush().empty());
  got.clear();
  append(got, d.feed("1~"));
  EXPECT_EQ(got, Strings{"paste:abc"});
}

// Many mouse reports and pastes between keys, cut into random pieces: the
// keys come out exactly as typed and nothing of a report or paste is a key.
TEST(InputDecoder, MouseReportsAndPastesNeverYieldKeys) {
  struct KeyBytes {
    const char* bytes;
    const char* key;
  };
  static const KeyBytes kKeys[] = {
      {"q", "q"},
      {"1", "1"},
      {";", ";"},
      {"M", "M"},
      {"[", "["},
      {"<", "<"},
      {"~", "~"},
      {"工", "工"},
      {"\x1b[A", "up"},
      {"\x1b[Z", "shift+tab"},
      {"\x1b[15~", "f5"},
      {"\x03", "ctrl+c"},
      {"\x7f", "backspace"},
      {"\r", "enter"},
      {"\x1bx", "alt+x"},
      {"\x1b[2~", "insert"},
  };
  std::mt19937 rng(20240521);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 200; ++round) {
    std::string stream;
    Strings keys;
    Strings pastes;
    int reports = 0;
    for (int item = 0; item < 40; ++item) {
      switch (pick(3)) {
        case 0: {
          const KeyBytes& k = kKeys[pick(std::size(kKeys))];
          stream += k.bytes;
          keys.push_back(std::string("key:") + k.key);
          break;
        }
        case 1: {
          int b = pick(4) + (pick(2) ? 32 : 0) + (pick(4) == 0 ? 64 : 0) + 4 * pick(8);
          if (pick(4) == 0) {  // the older X10 form: any byte values
            stream += "\x1b[M";
            for (int k = 0; k < 3; ++k) stream += static_cast<char>(32 + pick(224));
          } else {
            stream += "\x1b[<" + std::to_string(b) + ";" + std::to_string(1 + pick(500)) + ";" +
                      std::to_string(1 + pick(300)) + (pick(2) ? "M" : "m");
          }
          ++reports;
          break;
        }
        default: {
          std::string text;
          for (int n = pick(12); n > 0; --n) text += kKeys[pick(std::size(kKeys))].bytes;
          stream += "\x1b[200~" + text + "\x1b[201~";
          pastes.push_back("paste:" + text);
          break;
        }
      }
    }
    Strings chunks;
    for (std::size_t i = 0; i < stream.size();) {
      std::size_t n = 1 + pick(16);
      chunks.push_back(stream.substr(i, n));
      i += n;
    }
    Strings gotKeys, gotPastes;
    int gotReports = 0;
    for (const auto& d : decode(chunks)) {
      if (d.rfind("key:", 0) == 0) gotKeys.push_back(d);
      if (d.rfind("paste:", 0) == 0) gotPastes.push_back(d);
      if (d.rfind("mouse:", 0) == 0) ++gotReports;
    }
    ASSERT_EQ(gotKeys, keys) << "round " << round;
    ASSERT_EQ(gotPastes, pastes) << "round " << round;
    ASSERT_EQ(gotReports, reports) << "round " << round;
  }
}

}  // namespace
}  // namespace korvel::tui
