#include "history/record.h"

#include <array>
#include <nlohmann/json.hpp>
#include <span>

#include "history/json_string.h"
#include "history/rfc3339.h"

namespace korvel::history {
namespace {

using Json = nlohmann::json;

// Record kinds claude writes that hold nothing a reader shows.
constexpr std::array<std::string_view, 8> kLeftOutKinds = {
    "progress",        "file-history-snapshot", "attachment",  "queue-operation",
    "permission-mode", "last-prompt",           "custom-title", "ai-title"};

// The argument a tool call is known by, in order of preference; the first
// that is a non-empty string is taken.
constexpr std::array<std::string_view, 17> kMainArgs = {
    "command", "file_path",   "notebook_path", "pattern", "url",    "query",
    "path",    "description", "subject",       "skill",   "prompt", "question",
    "plan",    "bash_id",     "shell_id",      "task_id", "taskId"};

const std::string* stringAt(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool isTrue(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::string mainArgument(const Json& input) {
  if (!input.is_object()) return {};
  for (std::string_view key : kMainArgs) {
    auto it = input.find(std::string(key));
    if (it != input.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return {};
}

// A tool result's content: a string, or a list of blocks whose text blocks
// are joined with line breaks (images and other blocks have no text).
std::string resultText(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const Json& block : content) {
    const std::string* type = stringAt(block, "type");
    const std::string* text = stringAt(block, "text");
    if (type == nullptr || *type != "text" || text == nullptr) continue;
    if (!out.empty()) out += '\n';
    out += *text;
  }
  return out;
}

void addText(std::vector<Entry>& out, EntryKind kind, const std::string& text,
             UserTextForm form) {
  if (text.empty()) return;
  if (kind == EntryKind::User && isCommandWrapper(text, form)) return;
  Entry e;
  e.kind = kind;
  e.text = text;
  out.push_back(std::move(e));
}

// The blocks of a user or assistant message, in order. False when the
// record has no message content at all.
bool messageEntries(const Json& rec, EntryKind textKind, std::vector<Entry>& out) {
  auto msg = rec.find("message");
  if (msg == rec.end() || !msg->is_object()) return false;
  auto content = msg->find("content");
  if (content == msg->end()) return false;
  if (content->is_string()) {
    addText(out, textKind, content->get_ref<const std::string&>(), UserTextForm::Content);
    return true;
  }
  if (!content->is_array()) return false;
  for (const Json& block : *content) {
    const std::string* type = stringAt(block, "type");
    if (type == nullptr) continue;
    if (*type == "text") {
      if (const std::string* text = stringAt(block, "text")) {
        addText(out, textKind, *text, UserTextForm::TextBlock);
      }
    } else if (*type == "tool_use") {
      Entry e;
      e.kind = EntryKind::ToolCall;
      if (const std::string* name = stringAt(block, "name")) e.tool = *name;
      auto input = block.find("input");
      if (input != block.end()) e.text = mainArgument(*input);
      out.push_back(std::move(e));
    } else if (*type == "tool_result") {
      Entry e;
      e.kind = EntryKind::ToolResult;
      auto c = block.find("content");
      if (c != block.end()) e.text = resultText(*c);
      e.size = e.text.size();
      out.push_back(std::move(e));
    }
    // thinking, redacted_thinking, image and other blocks are not shown
  }
  return true;
}

void divider(std::vector<Entry>& out, const std::string* text, std::string_view fallback) {
  Entry e;
  e.kind = EntryKind::Divider;
  e.text = text != nullptr && !text->empty() ? *text : std::string(fallback);
  out.push_back(std::move(e));
}

LineStatus decodeRecord(const Json& rec, DecodedLine& out) {
  const std::string* type = stringAt(rec, "type");
  if (type == nullptr) return LineStatus::Unreadable;
  if (const std::string* ts = stringAt(rec, "timestamp")) parseRFC3339(*ts, out.time);

  if (*type == "user") {
    if (isTrue(rec, "isCompactSummary")) {
      std::vector<Entry> texts;
      if (!messageEntries(rec, EntryKind::Assistant, texts)) return LineStatus::Unreadable;
      std::string joined;
      for (const Entry& e : texts) {
        if (e.kind != EntryKind::Assistant) continue;
        if (!joined.empty()) joined += '\n';
        joined += e.text;
      }
      divider(out.entries, &joined, "Conversation compacted");
      return LineStatus::Entries;
    }
    if (!messageEntries(rec, EntryKind::User, out.entries)) return LineStatus::Unreadable;
    if (isTrue(rec, "isMeta")) out.entries.clear();
  } else if (*type == "assistant") {
    if (!messageEntries(rec, EntryKind::Assistant, out.entries)) return LineStatus::Unreadable;
  } else if (*type == "summary") {
    divider(out.entries, stringAt(rec, "summary"), "Summary");
  } else if (*type == "system") {
    const std::string* sub = stringAt(rec, "subtype");
    if (sub != nullptr && *sub == "compact_boundary") {
      divider(out.entries, stringAt(rec, "content"), "Conversation compacted");
    } else if (sub != nullptr && *sub == "away_summary") {
      divider(out.entries, stringAt(rec, "content"), "Summary");
    }
  } else {
    bool known = false;
    for (std::string_view kind : kLeftOutKinds) known = known || *type == kind;
    if (!known) return LineStatus::Unreadable;
  }
  return out.entries.empty() ? LineStatus::LeftOut : LineStatus::Entries;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

constexpr std::string_view kContentWrappers[] = {"<command", "<system-reminder", "[Request interrupted"};
constexpr std::string_view kBlockWrappers[] = {"Base directory"};

std::span<const std::string_view> wrappersOf(UserTextForm form) {
  if (form == UserTextForm::TextBlock) return kBlockWrappers;
  return kContentWrappers;
}

}  // namespace

bool isCommandWrapper(std::string_view text, UserTextForm form) {
  for (std::string_view w : wrappersOf(form)) {
    if (startsWith(text, w)) return true;
  }
  return false;
}

bool mayBeCommandWrapper(std::string_view start, UserTextForm form) {
  for (std::string_view w : wrappersOf(form)) {
    if (startsWith(start, w) || startsWith(w, start)) return true;
  }
  return false;
}

namespace {

// Keys whose values decoding needs, by depth: the record's own keys, the
// message's keys, and (everything else kept) the keys of a content block.
// The values of other keys (usage, tool use results, thinking, image data
// and the like) are read past without building them.
bool keepKey(int depth, const std::string& key) {
  switch (depth) {
    case 1:
      return key == "type" || key == "subtype" || key == "timestamp" || key == "message" ||
             key == "isMeta" || key == "isCompactSummary" || key == "summary" || key == "content";
    case 2:
      return key == "content";
    case 4:
      return key != "thinking" && key != "signature" && key != "source";
    default:
      return true;
  }
}

}  // namespace

DecodedLine decodeLine(std::string_view line) {
  DecodedLine out;
  const Json::parser_callback_t keep = [](int depth, Json::parse_event_t event, Json& parsed) {
    return event != Json::parse_event_t::key || keepKey(depth, parsed.get_ref<const std::string&>());
  };
  Json rec = Json::parse(line.begin(), line.end(), keep, false);
  if (rec.is_discarded()) {
    // Lone surrogate escapes and invalid UTF-8 read as U+FFFD (the JSON
    // library refuses them): only a line it refused pays for the look.
    std::string repaired;
    if (repairJSONText(line, repaired)) rec = Json::parse(repaired.begin(), repaired.end(), keep, false);
  }
  if (!rec.is_object()) return out;  // invalid JSON is "discarded", never an exception
  out.status = decodeRecord(rec, out);
  if (out.status == LineStatus::Unreadable) {
    out.entries.clear();
    out.time = Instant{};
  }
  return out;
}

}  // namespace korvel::history
