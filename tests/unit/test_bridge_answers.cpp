// The texts the host answers page messages with, as the page's bridge script reads them: the
// mark that starts each one and what follows it.
#include "page_host/bridge_answers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace vantel::page_host;

namespace {

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

} // namespace

// The first byte tells the page how to read the rest: \x02 plain text, \x03 text with escapes,
// \x01 a JSON value. The table covers the choice between them.
TEST(BridgeAnswers, ABodyGoesAsItIsEscapedOrAsAValueByWhatItHolds) {
    const std::string ascii = R"({"solicitudes": [{"id": "s-1", "empleada": {"name": "Ana"}}]})";
    // "Ana L\xC3\xB3pez" alone is 10 bytes with one letter outside ASCII, far above one in 256,
    // and goes as a value. With the padding it goes escaped.
    const std::string padding = repeat('a', 1000); // enough ASCII for a few escapes to be few
    struct Case {
        const char* what;
        std::string body;
        std::string answer;
    };
    // An escape is \x1b and four hex digits of a UTF-16 unit, so U+1F600 takes two, d83d and de00,
    // and a literal \x1b becomes 001b. The literals are split because \x would otherwise swallow
    // the digits that follow.
    const Case cases[] = {
        {"ASCII", ascii, "\x02" + ascii},
        {"empty", "", "\x02"},
        {"a few letters outside ASCII, one outside the BMP, and the escape character itself",
         "Ana L\xC3\xB3pez \xF0\x9F\x98\x80 \x1b" + padding,
         "\x03"
         "Ana L\x1b"
         "00f3pez \x1b"
         "d83d\x1b"
         "de00 \x1b"
         "001b" +
             padding},
        {"escapes at both ends", "\xC3\xB1" + padding + "\xC3\xB1",
         "\x03\x1b"
         "00f1" +
             padding +
             "\x1b"
             "00f1"},
        {"letters outside ASCII more often than one in 256 bytes go as a value", "Ana L\xC3\xB3pez",
         "\x01\"Ana L\\u00f3pez\""},
        {"a text mostly outside ASCII", "\xC3\xB1\xE4\xB8\xAD", "\x01\"\\u00f1\\u4e2d\""},
        {"a NUL goes as a value", std::string("a\0b", 3), "\x01\"a\\u0000b\""},
        {"bytes that are not UTF-8 go as a value, replaced",
         "a\xFF"
         "b",
         "\x01\"a\\ufffdb\""},
        {"a truncated sequence", "Ana L\xC3", "\x01\"Ana L\\ufffd\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_answer(c.body), c.answer) << c.what;
        EXPECT_TRUE(std::all_of(c.answer.begin(), c.answer.end(),
                                [](char b) { return static_cast<unsigned char>(b) < 0x80; }))
            << c.what << ": not ASCII";
    }
}

TEST(BridgeAnswers, ARefusalNeverStartsWithAMark) {
    // The whole run of marks at the start is dropped, up to the first other character.
    // "\x04{}\x02cuerpo" loses only its first byte, and a mark further on stays.
    const std::pair<std::string, std::string> cases[] = {
        {"no such request", "no such request"},
        {"\x01{\"status\": 200}", "{\"status\": 200}"},
        {"\x02"
         "cuerpo",
         "cuerpo"},
        {"\x03\x01\x02"
         "cuerpo",
         "cuerpo"},
        {"\x04{}\x02"
         "cuerpo",
         "{}\x02"
         "cuerpo"},
        {"cuerpo\x02", "cuerpo\x02"},
        {"\x02", ""},
        {"", ""},
    };
    for (const auto& [text, refusal] : cases)
        EXPECT_EQ(refusal_answer(text), refusal) << text;
}

TEST(BridgeAnswers, AValueIsItsAsciiJson) {
    // Even null carries the mark, which sets it apart from a refusal with the text "null".
    EXPECT_EQ(value_answer(nullptr), "\x01null");
    EXPECT_EQ(value_answer(nlohmann::json{{"nombre", "Nu\xC3\xB1o"}}),
              "\x01{\"nombre\":\"Nu\\u00f1o\"}");
}

// The head's JSON ends where the body's mark starts: it must hold no control character, even
// when a header's value does, and it stays ASCII.
TEST(BridgeAnswers, AResponseIsItsHeadThenItsBody) {
    HttpHead head;
    head.status = 404;
    head.headers = {{"x-a", "1"}, {"x-raro", "tab\there \x01 \xC3\xB1"}};
    const std::string answer = response_answer(head, R"({"error":"no"})");
    const std::string expected_head =
        R"({"headers":{"x-a":"1","x-raro":"tab\there \u0001 \u00f1"},"status":404})";
    EXPECT_EQ(answer, "\x04" + expected_head + "\x02" + R"({"error":"no"})");
    // The body picks its own mark by the same rules as a lone one: a single letter outside ASCII
    // goes as a value.
    EXPECT_EQ(response_answer(HttpHead{200, {}}, "\xC3\xB1"),
              "\x04{\"headers\":{},\"status\":200}\x01\"\\u00f1\"");
}
