// The page bridge's answer codec: the one text each answer to a page message travels as.
#pragma once

#include "page_host/http_facility.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vantel::page_host {

// Every answer to a page message is one text, which the page's bridge script (bridge.js) reads
// by its first character: kValueMark then the JSON of a value; kTextMark then a text exactly as
// it is; kEscapedTextMark then a text whose characters outside ASCII, and kEscape itself, are
// each written as kEscape and the four lower-case hex digits of a UTF-16 unit; kResponseMark
// then the JSON of an HTTP response's head followed at once by its body as one of the three
// answers before; anything else is a refusal. Texts are response bodies: they go as they are,
// not escaped into JSON and parsed back in the page. Every answer but a refusal is ASCII: WebKit
// hands UTF-8 over far more slowly (25 ms instead of 10 ms for a 1 MB body with one "ó"), and
// answers in UTF-8 (JSON without ensure_ascii) ended the program with SIGTRAP in about half of
// the runs of repeated large answers (bench/README.md, "Where the cost goes").
inline constexpr std::string_view kValueMark = "\x01";
inline constexpr std::string_view kTextMark = "\x02";
inline constexpr std::string_view kEscapedTextMark = "\x03";
inline constexpr std::string_view kResponseMark = "\x04";
inline constexpr std::string_view kMarks = "\x01\x02\x03\x04";
inline constexpr char kEscape = '\x1b';

std::string value_answer(const nlohmann::json& v);
// A text that is not valid UTF-8, or holds a NUL, goes as a value (its JSON, with U+FFFD for
// the bytes that do not decode); so does a text with many characters outside ASCII (more than
// one in 256 bytes), which the page's JSON parser unescapes faster than the bridge script's
// replace, one character at a time.
std::string text_answer(std::string text);
// A response in one answer: its head's JSON ({"status", "headers"}), which holds no control
// character, ends where the body's own mark starts.
std::string response_answer(const HttpHead& head, std::string body);
// `text` without the marks it starts with, if any.
std::string refusal_answer(std::string_view text);

} // namespace vantel::page_host
