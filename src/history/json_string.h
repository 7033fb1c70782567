#pragma once
// The end of a JSON string, found 64 bytes at a time: the search's light
// reading of a record line spends most of its time here, passing over tool
// output it never looks into and checking the texts it counts.
//
// Both take `p` just after a string's opening quote and return its closing
// quote, or nullptr when `end` comes first (or, checked, at a fault). A
// quote is closing when an even number of backslashes stands before it.

#include <string>
#include <string_view>

namespace korvel::history {

// 0-9, a-f, A-F: a digit of a \u escape.
inline bool isHexDigit(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// What the escape `\c` stands for when `c` is one of " \ / b f n r t; 0
// for any other `c` (\u takes its digits; anything else is no escape).
inline char simpleEscape(char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// By the quotes and backslashes alone: on valid JSON, the string's end; on
// other bytes, the end a reader that skips escapes would find.
const char* stringEnd(const char* p, const char* end);

// With the string checked as a strict reader takes it: no control
// characters, every escape one of \" \\ \/ \b \f \n \r \t \uXXXX, and valid
// UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF). An
// escape of a surrogate (\uD800 to \uDFFF) also gives nullptr: a pair is
// left to a full decoder.
const char* checkedStringEnd(const char* p, const char* end);

// Text that is not valid Unicode, as claude writes it at times (JavaScript
// escapes half of a surrogate pair as \ud83d when a string was cut between
// the two halves of an emoji) has one reading everywhere in korvel: a \u
// escape of a surrogate that is not half of an escaped pair, and every byte
// that does not begin a valid UTF-8 sequence (utf8::decode), stand for
// U+FFFD. Everything else is read as a strict JSON reader reads it.

// Appends the text of `raw` (the bytes between a JSON string's quotes) with
// its escapes undone, by the rule above. False at a control character or an
// escape JSON does not have (`out` then holds part of the text).
bool appendJSONText(std::string_view raw, std::string& out);

// The JSON string `data` begins with (its opening quote), decoded by
// appendJSONText into `out`. False, and `out` left alone, when there is no
// closing quote or appendJSONText refuses the text.
bool decodeJSONString(std::string_view data, std::string& out);

// JSON text (a whole record line) with the rule applied for a strict JSON
// reader: each lone surrogate escape becomes \ufffd and each invalid byte
// the bytes of U+FFFD. False, and `out` untouched, when there is nothing to
// change.
bool repairJSONText(std::string_view text, std::string& out);

// The text of a string checkedStringEnd accepted (`raw`: its bytes between
// the quotes), escapes undone, appended to `out`.
void appendUnescaped(std::string_view raw, std::string& out);

}  // namespace korvel::history
