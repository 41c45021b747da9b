#include "page_host/command_parser.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace vantel::page_host;

namespace {

std::string refusal_of(std::string_view label, std::string_view name, const json& args) {
    auto r = parse_command(label, name, args);
    return r ? std::string() : r.error().text;
}

template <typename T> std::size_t variant_index() {
    Command c = T{};
    return c.index();
}

} // namespace

TEST(Grant, OnlyTheFiveCommandsForEitherWindow) {
    for (const char* label : {"main", "popup"}) {
        for (const char* name :
             {"leer_token", "guardar_token", "mostrar_popup", "ocultar_popup", "mostrar_principal"})
            EXPECT_TRUE(granted(label, name)) << label << " " << name;
        for (const char* name : {"plugin:window|show", "plugin:autostart|enable", "show", "",
                                 "LEER_TOKEN", "leer_token "})
            EXPECT_FALSE(granted(label, name)) << label << " " << name;
    }
    EXPECT_FALSE(granted("otra", "leer_token"));
}

// Each name reads into its own command, for either window.
TEST(Grant, EachNameParsesToItsCommand) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"leer_token", variant_index<LeerToken>()},
        {"guardar_token", variant_index<GuardarToken>()},
        {"mostrar_popup", variant_index<MostrarPopup>()},
        {"ocultar_popup", variant_index<OcultarPopup>()},
        {"mostrar_principal", variant_index<MostrarPrincipal>()},
    };
    for (const char* label : {"main", "popup"})
        for (const auto& [name, index] : cases) {
            auto r = parse_command(label, name, json::object());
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
        const auto& cmd = std::get<GuardarToken>(*r);
        EXPECT_EQ(cmd.token, c.token) << c.args.dump();
    }
}

TEST(Grant, MostrarPopupEnfocar) {
    struct Case {
        json args;
        bool refused;
        bool enfocar;
    };
    const Case cases[] = {
        {json::object(), false, true},        {{{"enfocar", nullptr}}, false, true},
        {{{"enfocar", true}}, false, true},   {{{"enfocar", false}}, false, false},
        {{{"enfocar", "false"}}, true, true}, {{{"enfocar", 0}}, true, true},
    };
    for (const auto& c : cases) {
        auto r = parse_command("main", "mostrar_popup", c.args);
        ASSERT_EQ(!r.ok(), c.refused) << c.args.dump();
        if (c.refused) continue;
        EXPECT_EQ(std::get<MostrarPopup>(*r).enfocar, c.enfocar) << c.args.dump();
    }
}
