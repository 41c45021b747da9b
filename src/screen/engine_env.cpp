/*
 * Works out which engine settings the environment lacks, then writes them; the choice goes through
 * a lookup function.
 */
#include "screen/engine_env.hpp"

#include <glib.h>

namespace vantel::engine_env {

std::vector<std::pair<std::string, std::string>>
settings_to_make(const std::function<const char*(const char*)>& lookup) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : kSettings) {
        const char* now = lookup ? lookup(name) : nullptr;
        if (now && *now) continue; // chosen by whoever started us
        out.emplace_back(name, value);
    }
    return out;
}

void apply() {
    // TRUE matters for a name set to an empty string: it is listed too, and FALSE would leave it
    // empty.
    for (const auto& [name, value] : settings_to_make(g_getenv))
        g_setenv(name.c_str(), value.c_str(), TRUE);
}

} // namespace vantel::engine_env
