#include "page_host/bridge_answers.hpp"

#include <glib.h>

#include <cstring>

namespace vantel::page_host {

using nlohmann::json;

std::string value_answer(const json& v) {
    return std::string(kValueMark) + v.dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string text_answer(std::string text) {
    // With a length, g_utf8_validate also refuses a NUL, which would end the C string early.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return value_answer(json(std::move(text)));
    // How much longer the escaped text is: ESC and 4 digits for each UTF-16 unit, in place of
    // the character's UTF-8 bytes.
    std::size_t escapes = 0;
    std::size_t extra = 0;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0xC0 && c != kEscape) continue;
        const std::size_t bytes = c == kEscape ? 1 : g_utf8_skip[b];
        extra += (bytes == 4 ? 10 : 5) - bytes;
        ++escapes;
    }
    if (escapes > text.size() / 256) return value_answer(json(std::move(text)));
    if (escapes == 0) {
        text.insert(0, kTextMark);
        return text;
    }
    // Escaped in the body's own buffer, from its end: a second megabyte-sized buffer would cost
    // more in fresh pages than the escaping itself. What is still to be read, [0, from), always
    // lies before what has been written, [to, end).
    std::size_t from = text.size();
    text.resize(kEscapedTextMark.size() + text.size() + extra);
    char* const b = text.data();
    std::size_t to = text.size();
    const auto unit = [b, &to](gunichar u) {
        static constexpr char kHex[] = "0123456789abcdef";
        for (int shift = 0; shift < 16; shift += 4)
            b[--to] = kHex[(u >> shift) & 0xF];
        b[--to] = kEscape;
    };
    while (from > 0) {
        std::size_t plain = from;
        while (plain > 0 && static_cast<unsigned char>(b[plain - 1]) < 0x80 &&
               b[plain - 1] != kEscape)
            --plain;
        to -= from - plain;
        std::memmove(b + to, b + plain, from - plain);
        from = plain;
        if (from == 0) break;
        std::size_t lead = from - 1;
        while ((static_cast<unsigned char>(b[lead]) & 0xC0) == 0x80)
            --lead;
        const gunichar c = g_utf8_get_char(b + lead);
        from = lead;
        if (c > 0xFFFF) {
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
            unit(0xD800 + ((c - 0x10000) >> 10));
        } else {
            unit(c);
        }
    }
    text.replace(0, kEscapedTextMark.size(), kEscapedTextMark);
    return text;
}

std::string response_answer(const HttpHead& head, std::string body) {
    std::string answer = text_answer(std::move(body));
    answer.insert(0, std::string(kResponseMark) +
                         json{{"status", head.status}, {"headers", head.headers}}.dump(
                             -1, ' ', true, json::error_handler_t::replace));
    return answer;
}

std::string refusal_answer(std::string_view text) {
    // A refusal never starts with a mark, so it is never read as a value or a text.
    const auto start = text.find_first_not_of(kMarks);
    return std::string(start == std::string_view::npos ? std::string_view() : text.substr(start));
}

} // namespace vantel::page_host
