// What a page may call: the window grant, and the argument checks of the host commands.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantel::page_host {

// True when the window labelled `label` may call the command `name`.
bool granted(std::string_view label, std::string_view name);

// "Command <name> not allowed by ACL"
std::string acl_refusal(std::string_view name);

// A host command with its arguments read and checked.
struct LeerToken {};
struct GuardarToken {
    std::optional<std::string> token;
};
struct MostrarPopup {
    bool enfocar = true;
};
struct OcultarPopup {};
struct MostrarPrincipal {};
using Command = std::variant<LeerToken, GuardarToken, MostrarPopup, OcultarPopup, MostrarPrincipal>;

struct Refusal {
    std::string text;
};

// Reads a call of `name` with `args` (a JSON object; members a command does not take are
// ignored). Refuses names outside the grant and arguments of the wrong JSON type before any
// command runs.
std::variant<Command, Refusal> parse_command(std::string_view label, std::string_view name,
                                             const nlohmann::json& args);

} // namespace vantel::page_host
