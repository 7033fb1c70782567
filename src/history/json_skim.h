#pragma once
// A light reading of one record line that builds nothing (a structural
// pass before any value is decoded): where the texts of its user or
// assistant message lie in the raw bytes (the message content as a string,
// or the text blocks of a content list), with the same choices as decodeLine (the last of repeated keys wins, meta and
// compact summary records hold no message). It gives up (false) on
// anything it is not sure of, for the caller to decode the line instead.
//
// kCheck: the whole line is checked to be JSON that decodeLine would read
// (every string's escapes, control characters and UTF-8). Without it, only
// the structure is followed, strings passed over by their closing quote:
// on a line decodeLine reads, it finds the same texts; on another it may
// find texts where decoding finds nothing, so what it finds is final only
// when it finds no hit.
//
// Guarantee: Skim<true> finds, on any line it does not give up on, exactly
// the texts decodeLine would find (as written, before unescaping); Skim<false>
// finds the same on lines decodeLine reads, and is final only where it finds
// no hit.
#include <string_view>
#include <vector>

#include "history/json_string.h"
#include "history/record.h"

namespace korvel::history {

struct SkimText {
  std::string_view raw;  // between the quotes, escapes as written
  UserTextForm form = UserTextForm::Content;
};

template <bool kCheck>
class Skim {
 public:
  using Text = SkimText;

  // The texts of `line` when it is a user or assistant record; none for
  // other records. `user` is set when it is a user record.
  bool read(std::string_view line, std::vector<Text>& texts, bool& user) {
    texts.clear();
    p_ = line.data();
    end_ = line.data() + line.size();
    depth_ = 0;
    std::string_view type;
    bool typeIsString = false, meta = false, compact = false;
    space();
    if (!take('{')) return false;
    space();
    if (!take('}')) {
      for (;;) {
        std::string_view key;
        if (!keyThenColon(key)) return false;
        if (key == "type") {
          typeIsString = at('"');
          if (typeIsString ? !string(&type) : !value()) return false;
        } else if (key == "isMeta" || key == "isCompactSummary") {
          const bool t = at('t');
          if (!value()) return false;
          (key == "isMeta" ? meta : compact) = t;
        } else if (key == "message") {
          if (!message(texts)) return false;
        } else if (!value()) {
          return false;
        }
        space();
        if (take('}')) break;
        if (!take(',')) return false;
        space();
      }
    }
    space();
    if (p_ != end_) return false;
    if (type.find('\\') != std::string_view::npos) return false;
    user = typeIsString && type == "user";
    if (!(user || (typeIsString && type == "assistant")) || (user && (meta || compact))) texts.clear();
    return true;
  }

 protected:
  // What follows is for readers of other parts of a record built on the
  // same rules (a class that derives from this one).
  static constexpr int kMaxDepth = 256;

  // Starts a reading of `line`.
  void begin(std::string_view line) {
    p_ = line.data();
    end_ = line.data() + line.size();
    depth_ = 0;
  }
  bool atEnd() {
    space();
    return p_ == end_;
  }

  bool at(char c) const { return p_ < end_ && *p_ == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }

  // A key without escapes (one with escapes might spell a key that
  // matters) and the colon after it.
  bool keyThenColon(std::string_view& key) {
    if (!at('"') || !string(&key) || key.find('\\') != std::string_view::npos) return false;
    space();
    if (!take(':')) return false;
    space();
    return true;
  }

  // A string at p_, checked with kCheck (see checkedStringEnd).
  bool string(std::string_view* raw) {
    ++p_;
    const char* close = kCheck ? checkedStringEnd(p_, end_) : stringEnd(p_, end_);
    if (close == nullptr) return false;
    if (raw != nullptr) *raw = std::string_view(p_, static_cast<std::size_t>(close - p_));
    p_ = close + 1;
    return true;
  }

  bool digits() {
    const char* b = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > b;
  }

  bool number() {
    take('-');
    if (take('0')) {
      if (at('0') || (p_ < end_ && *p_ >= '1' && *p_ <= '9')) return false;
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (at('e') || at('E')) {
      ++p_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Any value, checked and passed over.
  bool value() {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"':
        return string(nullptr);
      case '{':
      case '[': {
        const char close = *p_ == '{' ? '}' : ']';
        if (++depth_ > kMaxDepth) return false;
        ++p_;
        space();
        if (!take(close)) {
          for (;;) {
            if (close == '}') {
              std::string_view key;
              if (!at('"') || !string(&key)) return false;
              space();
              if (!take(':')) return false;
              space();
            }
            if (!value()) return false;
            space();
            if (take(close)) break;
            if (!take(',')) return false;
            space();
          }
        }
        --depth_;
        return true;
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // An object's members, each key handed to `member` (which reads its
  // value), or false.
  template <typename F>
  bool members(F&& member) {
    ++p_;
    space();
    if (take('}')) return true;
    for (;;) {
      std::string_view key;
      if (!keyThenColon(key) || !member(key)) return false;
      space();
      if (take('}')) return true;
      if (!take(',')) return false;
      space();
    }
  }

  // The record's message: its content string, or the text blocks of its
  // content list. A later message or content replaces an earlier one.
  bool message(std::vector<Text>& texts) {
    texts.clear();
    if (!at('{')) return value();
    return members([&](std::string_view key) { return key == "content" ? content(texts) : value(); });
  }

  // A message's content (the value at p_): its texts in place of those
  // found before.
  bool content(std::vector<Text>& texts) {
    texts.clear();
    if (at('"')) {
      Text t;
      return string(&t.raw) && (texts.push_back(t), true);
    }
    if (!at('[')) return value();
    ++p_;
    space();
    if (take(']')) return true;
    for (;;) {
      if (at('{')) {
        std::string_view type, text;
        bool typeText = false, hasText = false;
        const bool ok = members([&](std::string_view k) {
          if (k == "type") {
            typeText = false;
            if (!at('"')) return value();
            if (!string(&type)) return false;
            if (type.find('\\') != std::string_view::npos) return false;
            typeText = type == "text";
            return true;
          }
          if (k == "text") {
            hasText = at('"');
            return hasText ? string(&text) : value();
          }
          return value();
        });
        if (!ok) return false;
        if (typeText && hasText) texts.push_back({text, UserTextForm::TextBlock});
      } else if (!value()) {
        return false;
      }
      space();
      if (take(']')) return true;
      if (!take(',')) return false;
      space();
    }
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  int depth_ = 0;
};

}  // namespace korvel::history
