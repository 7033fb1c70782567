#pragma once
// What a usage count (usage.h) needs of an assistant record, read with the
// skim's structural rules (json_skim.h: strings passed over by their
// closing quote, nothing decoded or built), so that a long reply costs one
// pass over its bytes.
//
// The reading that makes the search index already skims every record for
// its message texts; read(line, parts, texts, user) gives the reply parts
// and those texts in that one pass. It gives up on more lines than either
// reading alone (every key it looks into must be free of escapes, and it
// counts nesting as the stricter of the two), so that where it does not
// give up, each of the two readings on its own would find exactly what it
// found; where it gives up, the caller reads the line both ways.
#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "history/json_skim.h"

namespace korvel::history {

// The token kinds a usage object gives, by their keys.
enum ReplyTokenKind { kInputTokens, kOutputTokens, kCacheWriteTokens, kCacheReadTokens, k5mTokens, k1hTokens,
                      kTokenKinds };

// An assistant record's parts that count: the record's own keys (not those
// of records nested in it, as a progress record holds a sub-agent's) and
// its message's, as written (escapes and all). The last of repeated keys
// wins, as for every reader of records.
struct ReplyParts {
  std::string_view type, timestamp, requestId;  // the record's
  std::string_view model, id;                   // its message's
  bool usage = false;                           // its message has a usage object
  // The usage's token values as written: a number's text, or another
  // value whole (a string with its quotes); empty when absent.
  std::string_view tokens[kTokenKinds];
};

class ReplySkim : private Skim<false> {
 public:
  // The reply parts of `line`: false when it is not JSON the skim follows.
  bool read(std::string_view line, ReplyParts& out) {
    out = {};
    begin(line);
    space();
    if (!at('{')) return false;
    const bool ok = members([&](std::string_view key) {
      if (key == "type") return stringOrValue(out.type);
      if (key == "timestamp") return stringOrValue(out.timestamp);
      if (key == "requestId") return stringOrValue(out.requestId);
      if (key == "message") return message(out);
      return value();
    });
    return ok && atEnd();
  }

  // The reply parts and, as Skim<false>::read finds them, the message
  // texts and whether it is a user record, in one pass; false where either
  // reading on its own might read the line otherwise (see above).
  bool read(std::string_view line, ReplyParts& out, std::vector<SkimText>& texts, bool& user) {
    out = {};
    texts.clear();
    begin(line);
    std::string_view type;
    bool typeIsString = false, meta = false, compact = false;
    space();
    if (!at('{')) return false;
    const bool ok = members([&](std::string_view key) {
      if (key == "type") {
        typeIsString = at('"');
        if (!typeIsString) {
          out.type = {};
          return value();
        }
        if (!string(&type)) return false;
        out.type = type;
        return true;
      }
      if (key == "isMeta" || key == "isCompactSummary") {
        const bool t = at('t');
        if (!value()) return false;
        (key == "isMeta" ? meta : compact) = t;
        return true;
      }
      if (key == "timestamp") return stringOrValue(out.timestamp);
      if (key == "requestId") return stringOrValue(out.requestId);
      if (key == "message") {
        // Nesting counted two deeper than here: where the content list's
        // values or the usage's lie for the readings that pass over them.
        depth_ += 2;
        const bool read = messageAndTexts(out, texts);
        depth_ -= 2;
        return read;
      }
      return value();
    });
    if (!ok || !atEnd() || type.find('\\') != std::string_view::npos) return false;
    user = typeIsString && type == "user";
    if (!(user || (typeIsString && type == "assistant")) || (user && (meta || compact))) texts.clear();
    return true;
  }

 private:
  // A string's raw text, or any other value (leaving `raw` empty).
  bool stringOrValue(std::string_view& raw) {
    raw = {};
    return at('"') ? string(&raw) : value();
  }

  void clearMessage(ReplyParts& out) {
    out.model = out.id = {};
    out.usage = false;
    std::fill(std::begin(out.tokens), std::end(out.tokens), std::string_view());
  }

  bool message(ReplyParts& out) {
    clearMessage(out);
    if (!at('{')) return value();
    return members([&](std::string_view key) {
      if (key == "model") return stringOrValue(out.model);
      if (key == "id") return stringOrValue(out.id);
      if (key == "usage") return usage(out);
      return value();
    });
  }

  bool messageAndTexts(ReplyParts& out, std::vector<SkimText>& texts) {
    clearMessage(out);
    texts.clear();
    if (!at('{')) return value();
    return members([&](std::string_view key) {
      if (key == "content") return content(texts);
      if (key == "model") return stringOrValue(out.model);
      if (key == "id") return stringOrValue(out.id);
      if (key == "usage") return usage(out);
      return value();
    });
  }

  static ReplyTokenKind kindOf(std::string_view key, bool inCacheCreation) {
    if (inCacheCreation) {
      if (key == "ephemeral_5m_input_tokens") return k5mTokens;
      if (key == "ephemeral_1h_input_tokens") return k1hTokens;
      return kTokenKinds;
    }
    if (key == "input_tokens") return kInputTokens;
    if (key == "output_tokens") return kOutputTokens;
    if (key == "cache_creation_input_tokens") return kCacheWriteTokens;
    if (key == "cache_read_input_tokens") return kCacheReadTokens;
    return kTokenKinds;
  }

  bool usage(ReplyParts& out) {
    out.usage = at('{');
    std::fill(std::begin(out.tokens), std::end(out.tokens), std::string_view());
    if (!out.usage) return value();
    return members([&](std::string_view key) {
      if (key == "cache_creation") {
        out.tokens[k5mTokens] = out.tokens[k1hTokens] = {};
        if (!at('{')) return value();  // of another shape: not split
        return members([&](std::string_view k) {
          const ReplyTokenKind kind = kindOf(k, true);
          return kind == kTokenKinds ? value() : token(out.tokens[kind]);
        });
      }
      const ReplyTokenKind kind = kindOf(key, false);
      return kind == kTokenKinds ? value() : token(out.tokens[kind]);
    });
  }

  bool token(std::string_view& raw) {
    const char* from = p_;
    if (!value()) return false;
    raw = std::string_view(from, static_cast<std::size_t>(p_ - from));
    return true;
  }
};

}  // namespace korvel::history
