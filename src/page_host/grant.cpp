/*
 * Decides whether a window may call a command and reads the call's arguments into a Command, or
 * returns a Refusal with the text to show. parse_command asks granted first and then compares the
 * name again to choose the alternative, so kCommands and that chain of comparisons must list the
 * same names. No state is kept and no command runs here.
 */
#include "page_host/grant.hpp"

#include "identity.hpp"

#include <array>

namespace vantel::page_host {
namespace {

constexpr std::array<std::string_view, 5> kCommands = {
    "leer_token", "guardar_token", "mostrar_popup", "ocultar_popup", "mostrar_principal"};

std::string argument_error(std::string_view command, std::string_view key, std::string_view what) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: expected " + std::string(what);
}

} // namespace

bool granted(std::string_view label, std::string_view name) {
    // Both windows carry the same grant: the five host commands and nothing else.
    if (label != identity::kMainLabel && label != identity::kPopupLabel) return false;
    for (auto c : kCommands)
        if (c == name) return true;
    return false;
}

std::string acl_refusal(std::string_view name) {
    return "Command " + std::string(name) + " not allowed by ACL";
}

std::variant<Command, Refusal> parse_command(std::string_view label, std::string_view name,
                                             const nlohmann::json& args) {
    if (!granted(label, name)) return Refusal{acl_refusal(name)};
    if (!args.is_object() && !args.is_null())
        return Refusal{"invalid args for command `" + std::string(name) +
                       "`: expected an object of named arguments"};
    // Gives null for an absent member, and for every member when `args` is null; otherwise a
    // pointer into `args`, not a copy.
    auto member = [&](const char* key) -> const nlohmann::json* {
        if (!args.is_object()) return nullptr;
        auto it = args.find(key);
        return it == args.end() ? nullptr : &*it;
    };

    if (name == "leer_token") return LeerToken{};
    if (name == "guardar_token") {
        const auto* t = member("token");
        if (!t || t->is_null()) return GuardarToken{std::nullopt};
        if (!t->is_string()) return Refusal{argument_error(name, "token", "a string or null")};
        return GuardarToken{t->get<std::string>()};
    }
    if (name == "mostrar_popup") {
        const auto* e = member("enfocar");
        // Absent and null both mean true, the default of the field.
        if (!e || e->is_null()) return MostrarPopup{true};
        if (!e->is_boolean()) return Refusal{argument_error(name, "enfocar", "a boolean or null")};
        return MostrarPopup{e->get<bool>()};
    }
    if (name == "ocultar_popup") return OcultarPopup{};
    // granted admitted five names and four have returned above, so only mostrar_principal is left.
    // A name added to kCommands without its own branch would also end here.
    return MostrarPrincipal{};
}

} // namespace vantel::page_host
