#include "page_host/command_parser.hpp"

#include "identity.hpp"

#include <iterator>

namespace vantel::page_host {
namespace {

using nlohmann::json;

std::string argument_error(std::string_view command, std::string_view key, std::string_view what) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: expected " + std::string(what);
}

// The member `key` of the arguments, or null when absent.
const json* member(const json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

Result<Command> leer_token(std::string_view, const json&) {
    return LeerToken{};
}

Result<Command> guardar_token(std::string_view name, const json& args) {
    const auto* t = member(args, "token");
    if (!t || t->is_null()) return GuardarToken{std::nullopt};
    if (!t->is_string()) return failure(argument_error(name, "token", "a string or null"));
    return GuardarToken{t->get<std::string>()};
}

Result<Command> mostrar_popup(std::string_view name, const json& args) {
    const auto* e = member(args, "enfocar");
    if (!e || e->is_null()) return MostrarPopup{true};
    if (!e->is_boolean()) return failure(argument_error(name, "enfocar", "a boolean or null"));
    return MostrarPopup{e->get<bool>()};
}

Result<Command> ocultar_popup(std::string_view, const json&) {
    return OcultarPopup{};
}

Result<Command> mostrar_principal(std::string_view, const json&) {
    return MostrarPrincipal{};
}

// Every host command: its name and how its arguments are read. Both windows carry this one
// grant; a name outside it is refused below.
struct Entry {
    std::string_view name;
    Result<Command> (*parse)(std::string_view name, const json& args);
};
constexpr Entry kCommands[] = {
    {"leer_token", leer_token},
    {"guardar_token", guardar_token},
    {"mostrar_popup", mostrar_popup},
    {"ocultar_popup", ocultar_popup},
    {"mostrar_principal", mostrar_principal},
};
static_assert(std::size(kCommands) == std::variant_size_v<Command>,
              "one row per command, no more and no fewer");

const Entry* find_command(std::string_view label, std::string_view name) {
    if (label != identity::kMainLabel && label != identity::kPopupLabel) return nullptr;
    for (const auto& entry : kCommands)
        if (entry.name == name) return &entry;
    return nullptr;
}

} // namespace

bool granted(std::string_view label, std::string_view name) {
    return find_command(label, name) != nullptr;
}

std::string acl_refusal(std::string_view name) {
    return "Command " + std::string(name) + " not allowed by ACL";
}

Result<Command> parse_command(std::string_view label, std::string_view name, const json& args) {
    const Entry* entry = find_command(label, name);
    if (!entry) return failure(acl_refusal(name));
    if (!args.is_object() && !args.is_null())
        return failure("invalid args for command `" + std::string(name) +
                       "`: expected an object of named arguments");
    return entry->parse(name, args);
}

} // namespace vantel::page_host
