/*
 * Table tests for the step that turns a page's call into a command: parse_command takes a window
 * label, a command name and JSON arguments and gives either one alternative of the Command variant
 * or an error text, while granted answers for the label and name alone. The tests settle which
 * pairs are granted, then that a name lands in its own alternative, then how arguments are read.
 * Two helpers reduce a result to something a table can compare, a text or an index. The tests
 * share no state, so they can run in any order.
 */
#include "page_host/command_parser.hpp"

#include <gtest/gtest.h>

#include <tuple>

using nlohmann::json;
using namespace vantel::page_host;

namespace {

// An accepted command gives an empty string, so comparing the result with an expected refusal text
// also fails when the command was let through.
std::string refusal_of(std::string_view label, std::string_view name, const json& args) {
    auto r = parse_command(label, name, args);
    return r ? std::string() : r.error().text;
}

// Puts a default-made T into the variant and asks for its position, so the table below keeps
// working when the alternatives of Command are reordered.
template <typename T> std::size_t variant_index() {
    Command c = T{};
    return c.index();
}

} // namespace

TEST(Grant, OnlyTheSixCommandsForEitherWindow) {
    for (const char* label : {"main", "popup"}) {
        for (const char* name : {"leer_token", "guardar_token", "mostrar_popup", "ocultar_popup",
                                 "mostrar_principal", "pulso"})
            EXPECT_TRUE(granted(label, name)) << label << " " << name;
        // The last entries are near misses: an empty name, another letter case and a trailing
        // space. They hold the match to the exact name, with no trimming or case folding.
        for (const char* name : {"plugin:window|show", "plugin:autostart|enable", "show", "",
                                 "LEER_TOKEN", "leer_token "})
            EXPECT_FALSE(granted(label, name)) << label << " " << name;
    }
    // A granted name is not enough: the label has to be a known window too.
    EXPECT_FALSE(granted("otra", "leer_token"));
}

// Each name reads into its own command, for either window.
TEST(Grant, EachNameParsesToItsCommand) {
    // Only pulso needs an argument here. With an empty object it would be refused for its missing
    // x, so the row uses the stop form, which needs no other member.
    const std::tuple<const char*, std::size_t, json> cases[] = {
        {"leer_token", variant_index<LeerToken>(), json::object()},
        {"guardar_token", variant_index<GuardarToken>(), json::object()},
        {"mostrar_popup", variant_index<MostrarPopup>(), json::object()},
        {"ocultar_popup", variant_index<OcultarPopup>(), json::object()},
        {"mostrar_principal", variant_index<MostrarPrincipal>(), json::object()},
        {"pulso", variant_index<Pulso>(), {{"parar", true}}},
    };
    for (const char* label : {"main", "popup"})
        for (const auto& [name, index, args] : cases) {
            auto r = parse_command(label, name, args);
            // Must be an ASSERT: the next line reads the value, which is there only on success.
            ASSERT_TRUE(r.ok()) << name << ": " << r.error().text;
            EXPECT_EQ(r->index(), index) << name;
        }
}

TEST(Grant, RefusalTextNamesTheOperation) {
    EXPECT_EQ(refusal_of("main", "plugin:window|show", json::object()),
              "Command plugin:window|show not allowed by ACL");
    EXPECT_EQ(refusal_of("popup", "plugin:autostart|enable", json::object()),
              "Command plugin:autostart|enable not allowed by ACL");
}

TEST(Grant, GuardarTokenArguments) {
    struct Case {
        json args;
        bool refused;
        std::optional<std::string> token;
    };
    // A missing member, a null member and null arguments all read as no token, while an empty
    // string is a token of its own. Other types are refused, not converted: 12 does not become
    // "12".
    const Case cases[] = {
        {json::object(), false, std::nullopt},
        {{{"token", nullptr}}, false, std::nullopt},
        {{{"token", "  abc  "}}, false, "  abc  "}, // trimming is the store's job
        {{{"token", ""}}, false, ""},
        {{{"token", 12}}, true, std::nullopt},
        {{{"token", json::object()}}, true, std::nullopt},
        {{{"token", json::array({"a"})}}, true, std::nullopt},
        {{{"token", true}}, true, std::nullopt},
        {{{"token", "t"}, {"otro", 1}}, false, "t"}, // members it does not take are ignored
        {json(nullptr), false, std::nullopt},
        {json(5), true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_command("main", "guardar_token", c.args);
        if (c.refused) {
            ASSERT_FALSE(r.ok()) << c.args.dump();
            EXPECT_FALSE(r.error().text.empty());
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.args.dump();
        // std::get throws if the variant holds another alternative, so a command of the wrong kind
        // also fails the test.
        const auto& cmd = std::get<GuardarToken>(*r);
        EXPECT_EQ(cmd.token, c.token) << c.args.dump();
    }
}

TEST(Grant, MostrarPopupEnfocar) {
    struct Case {
        json args;
        bool refused;
        // Left uncompared in refused rows. In accepted ones it shows the default: absent or null
        // reads as true, and only a literal false turns it off.
        bool enfocar;
    };
    const Case cases[] = {
        {json::object(), false, true},        {{{"enfocar", nullptr}}, false, true},
        {{{"enfocar", true}}, false, true},   {{{"enfocar", false}}, false, false},
        {{{"enfocar", "false"}}, true, true}, {{{"enfocar", 0}}, true, true},
    };
    for (const auto& c : cases) {
        auto r = parse_command("main", "mostrar_popup", c.args);
        // One comparison covers both directions, a refusal that was expected and one that was not.
        ASSERT_EQ(!r.ok(), c.refused) << c.args.dump();
        if (c.refused) continue;
        EXPECT_EQ(std::get<MostrarPopup>(*r).enfocar, c.enfocar) << c.args.dump();
    }
}

// The pulse's centre and colour, each bounded and in one format; {"parar": true} stops it.
TEST(Grant, PulsoArguments) {
    using Punto = Pulso::Punto;
    using Vista = Pulso::Vista;
    // A row has one of three outcomes: a point is read, the pulse is stopped (both punto and
    // refused_key empty), or the call is refused with refused_key named in the text.
    struct Case {
        json args;
        std::optional<Punto> punto; // when read
        const char* refused_key;    // the member named in the refusal, or null
    };
    // The valid arguments that the helpers below vary. One coordinate is a fraction and the other
    // an integer, so both kinds of JSON number are shown to be accepted.
    const json punto = {{"x", 44.5}, {"y", 184}, {"color", "#1f9d6b"}};
    // Changes or adds one member in a copy, so a refused row differs from a valid one in that
    // member alone and the refusal can be blamed on it.
    auto with = [&](const char* key, json value) {
        json a = punto;
        a[key] = std::move(value);
        return a;
    };
    // Sets both sizes together, because one without the other is refused, naming the missing one.
    auto sized = [&](json ancho, json alto) {
        json a = punto;
        a["ancho"] = std::move(ancho);
        a["alto"] = std::move(alto);
        return a;
    };
    auto without = [&](const char* key) {
        json a = punto;
        a.erase(key);
        return a;
    };
    // The colour reads as one number with red in the high byte: "#1f9d6b" gives 0x1f9d6b, that is
    // 31, 157, 107. The product 1e308 * 10 overflows a double to infinity, which is how the table
    // gets a number that is not finite. When several members are missing, x is the one named.
    const Case cases[] = {
        {punto, Punto{44.5, 184, 0x1f9d6b, std::nullopt}, nullptr},
        {with("x", 0), Punto{0, 184, 0x1f9d6b, std::nullopt}, nullptr},
        {with("y", kPulsoMaxCss), Punto{44.5, kPulsoMaxCss, 0x1f9d6b, std::nullopt}, nullptr},
        {with("color", "#000000"), Punto{44.5, 184, 0, std::nullopt}, nullptr},
        {with("color", "#ffffff"), Punto{44.5, 184, 0xffffff, std::nullopt}, nullptr},
        {with("otro", 1), Punto{44.5, 184, 0x1f9d6b, std::nullopt},
         nullptr}, // members it does not take
        {with("parar", false), Punto{44.5, 184, 0x1f9d6b, std::nullopt}, nullptr},
        {with("parar", nullptr), Punto{44.5, 184, 0x1f9d6b, std::nullopt}, nullptr},
        // stop: the place, if any, does not matter
        {{{"parar", true}}, std::nullopt, nullptr},
        {with("parar", true), std::nullopt, nullptr},
        {with("parar", "true"), std::nullopt, "parar"},
        {with("parar", 1), std::nullopt, "parar"},
        // numbers: finite, within 0..kPulsoMaxCss, numbers only
        {with("x", -0.01), std::nullopt, "x"},
        {with("x", kPulsoMaxCss + 0.5), std::nullopt, "x"},
        {with("y", 1e308 * 10), std::nullopt, "y"},
        {with("y", "184"), std::nullopt, "y"},
        {with("x", nullptr), std::nullopt, "x"},
        {with("y", json::array({1})), std::nullopt, "y"},
        {without("x"), std::nullopt, "x"},
        {without("y"), std::nullopt, "y"},
        {json::object(), std::nullopt, "x"},
        {json(nullptr), std::nullopt, "x"},
        // the colour: "#" and six lower-case hex digits, nothing else
        {without("color"), std::nullopt, "color"},
        {with("color", "#1F9D6B"), std::nullopt, "color"},
        {with("color", "#fff"), std::nullopt, "color"},
        {with("color", "#1f9d6b0"), std::nullopt, "color"},
        {with("color", "1f9d6bb"), std::nullopt, "color"},
        {with("color", "#1f9d6g"), std::nullopt, "color"},
        {with("color", " #1f9d6b"), std::nullopt, "color"},
        {with("color", "rgb(31, 157, 107)"), std::nullopt, "color"},
        {with("color", 0x1f9d6b), std::nullopt, "color"},
        // the view's size, in the page's CSS pixels: both or neither, each 1..kPulsoMaxCss
        {sized(346, 440), Punto{44.5, 184, 0x1f9d6b, Vista{346, 440}}, nullptr},
        {sized(1, kPulsoMaxCss), Punto{44.5, 184, 0x1f9d6b, Vista{1, kPulsoMaxCss}}, nullptr},
        {with("ancho", 346), std::nullopt, "alto"},
        {with("alto", 440), std::nullopt, "ancho"},
        {sized(0, 440), std::nullopt, "ancho"},
        {sized(346, 0.5), std::nullopt, "alto"},
        {sized(346, kPulsoMaxCss + 1), std::nullopt, "alto"},
        {sized("346", 440), std::nullopt, "ancho"},
        {sized(346, nullptr), std::nullopt, "alto"},
    };
    for (const auto& c : cases) {
        auto r = parse_command("main", "pulso", c.args);
        if (c.refused_key) {
            ASSERT_FALSE(r.ok()) << c.args.dump();
            // The key is searched for with its backquotes, since a bare "x" or "y" could turn up
            // inside another word of the message.
            EXPECT_NE(r.error().text.find(std::string("`") + c.refused_key + "`"),
                      std::string::npos)
                << c.args.dump() << ": " << r.error().text;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.args.dump() << ": " << r.error().text;
        const auto& got = std::get<Pulso>(*r).punto;
        // Stops here on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(got.has_value(), c.punto.has_value()) << c.args.dump();
        if (!got) continue;
        EXPECT_EQ(got->x, c.punto->x) << c.args.dump();
        EXPECT_EQ(got->y, c.punto->y) << c.args.dump();
        EXPECT_EQ(got->color, c.punto->color) << c.args.dump();
        // Compares the optionals themselves, so a size that was read but not expected, or the
        // reverse, fails as well as a wrong number.
        EXPECT_EQ(got->vista, c.punto->vista) << c.args.dump();
    }
}
