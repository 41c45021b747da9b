/*
 * Turns a page's call, given as a window label, a command name and JSON arguments, into one
 * alternative of Command, or into a failure carrying the refusal text. parse_command and granted
 * both go through find_command, so what is reported as granted and what is parsed come from one
 * table. The row found supplies the function that reads the arguments; those functions fetch
 * members as pointers, where null means absent, and word their refusals through argument_error. No
 * state is kept between calls and no command runs here.
 */
#include "page_host/command_parser.hpp"

#include "base/identity.hpp"

#include <charconv>
#include <cmath>
#include <iterator>
#include <tuple>

namespace vantel::page_host {
namespace {

using nlohmann::json;

std::string argument_error(std::string_view command, std::string_view key, std::string_view what) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: expected " + std::string(what);
}

// The member `key` of the arguments, or null when absent.
const json* member(const json& args, const char* key) {
    // parse_command lets a JSON null through as well as an object, so a call without arguments
    // reads every member as absent.
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    // The pointer refers into `args` and is good only while the caller's JSON lives; a member that
    // is present but null gives a non-null pointer.
    return it == args.end() ? nullptr : &*it;
}

Result<Command> leer_token(std::string_view, const json&) {
    return LeerToken{};
}

Result<Command> guardar_token(std::string_view name, const json& args) {
    const auto* t = member(args, "token");
    // Absent and null both become an empty optional, while an empty string stays a string.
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

// A coordinate of the pulse's centre: a finite number within 0..kPulsoMaxCss.
std::optional<double> coordinate(const json* v) {
    if (!v || !v->is_number()) return std::nullopt;
    const double d = v->get<double>();
    // NaN is false in both comparisons and would pass them, hence the separate finiteness test.
    // Both bounds are admitted.
    if (!std::isfinite(d) || d < 0 || d > kPulsoMaxCss) return std::nullopt;
    return d;
}

// A colour as "#rrggbb", six lower-case hex digits and nothing else.
std::optional<std::uint32_t> colour(const json* v) {
    if (!v || !v->is_string()) return std::nullopt;
    const auto& s = v->get_ref<const std::string&>();
    // The size is tested before s[0] is read. After this check from_chars cannot fail or overflow,
    // since six hex digits reach at most 0xFFFFFF, so its result is not examined: "#1a2b3c" gives
    // 0x1a2b3c.
    if (s.size() != 7 || s[0] != '#' || s.find_first_not_of("0123456789abcdef", 1) != s.npos)
        return std::nullopt;
    std::uint32_t rgb = 0;
    std::from_chars(s.data() + 1, s.data() + s.size(), rgb, 16);
    return rgb;
}

// {"parar": true} stops the pulse; otherwise "x", "y" and "color" place it, with the view's
// size "ancho" and "alto" (CSS pixels, both or neither).
Result<Command> pulso(std::string_view name, const json& args) {
    const auto* parar = member(args, "parar");
    if (parar && !parar->is_null() && !parar->is_boolean())
        return failure(argument_error(name, "parar", "a boolean or null"));
    // A true `parar` returns before the other members are read, so their faults do not matter;
    // false or null goes on to need a position and a colour.
    if (parar && parar->is_boolean() && parar->get<bool>()) return Pulso{std::nullopt};
    Pulso::Punto punto;
    // Each pair carries the address of the field to fill. With both coordinates wrong, the refusal
    // names "x", the first one read.
    for (auto [key, out] : {std::pair{"x", &punto.x}, std::pair{"y", &punto.y}}) {
        const auto v = coordinate(member(args, key));
        if (!v)
            return failure(argument_error(name, key,
                                          "a number of CSS pixels from 0 to " +
                                              std::to_string(static_cast<int>(kPulsoMaxCss))));
        *out = *v;
    }
    const auto rgb = colour(member(args, "color"));
    if (!rgb) return failure(argument_error(name, "color", "a colour as \"#rrggbb\" (lower case)"));
    punto.color = *rgb;
    const auto* ancho = member(args, "ancho");
    const auto* alto = member(args, "alto");
    // One of the two is enough to require both: with "ancho" 800 alone, `alto` is a null pointer,
    // coordinate gives nothing and the refusal names "alto". An explicit null counts as present
    // here and is refused.
    if (ancho || alto) {
        Pulso::Vista vista;
        for (auto [key, v, out] :
             {std::tuple{"ancho", ancho, &vista.ancho}, std::tuple{"alto", alto, &vista.alto}}) {
            const auto d = coordinate(v);
            // coordinate admits 0, which is no usable size, so the lower bound is raised to 1
            // here.
            if (!d || *d < 1)
                return failure(argument_error(name, key,
                                              "the view's size in CSS pixels, from 1 to " +
                                                  std::to_string(static_cast<int>(kPulsoMaxCss)) +
                                                  ", with the other"));
            *out = *d;
        }
        punto.vista = vista;
    }
    return Pulso{punto};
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
    {"pulso", pulso},
};
// Only the counts are compared; that each row builds the right alternative is up to the table.
static_assert(std::size(kCommands) == std::variant_size_v<Command>,
              "one row per command, no more and no fewer");

// An unknown label and an unknown name both give null, so the page sees the same refusal for
// either. Names match exactly, case included.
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
    // The grant comes before the shape of the arguments: an ungranted name called with an array
    // gets the ACL text, not the one about arguments.
    if (!entry) return failure(acl_refusal(name));
    if (!args.is_object() && !args.is_null())
        return failure("invalid args for command `" + std::string(name) +
                       "`: expected an object of named arguments");
    return entry->parse(name, args);
}

} // namespace vantel::page_host
