// Reading a page's call of a host command: the window grant (which names a page may call) and
// the arguments of each command, checked before anything runs.
#pragma once

#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantel::page_host {

// A host command with its arguments read and checked. A new command is one alternative here,
// one row in the parser's table and one case in the bridge's visit; leaving out either fails
// to compile.
struct LeerToken {};
struct GuardarToken {
    std::optional<std::string> token;
};
struct MostrarPopup {
    bool enfocar = true;
};
struct OcultarPopup {};
struct MostrarPrincipal {};
// The status dot's pulse: drawn around the dot's centre, in CSS pixels of the view, in its
// colour (0xRRGGBB); or stopped (`punto` empty). The page may say the view's size in the same
// CSS pixels (`vista`), which gives the scale it is drawn at.
struct Pulso {
    struct Vista {
        double ancho = 0;
        double alto = 0;
        bool operator==(const Vista&) const = default;
    };
    struct Punto {
        double x = 0;
        double y = 0;
        std::uint32_t color = 0;
        std::optional<Vista> vista;
    };
    std::optional<Punto> punto;
};
using Command =
    std::variant<LeerToken, GuardarToken, MostrarPopup, OcultarPopup, MostrarPrincipal, Pulso>;

// The largest coordinate of the pulse's centre, in CSS pixels: wider and taller than any screen.
// The bridge then holds it to the window's own size.
inline constexpr double kPulsoMaxCss = 8192;

// True when the window labelled `label` may call the command `name`.
bool granted(std::string_view label, std::string_view name);

// "Command <name> not allowed by ACL"
std::string acl_refusal(std::string_view name);

// Reads a call of `name` with `args` (a JSON object; members a command does not take are
// ignored). Refuses, with the text the page sees, names outside the grant and arguments of the
// wrong JSON type before any command runs.
Result<Command> parse_command(std::string_view label, std::string_view name,
                              const nlohmann::json& args);

} // namespace vantel::page_host
