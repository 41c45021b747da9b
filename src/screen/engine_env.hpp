#pragma once
// The environment the program gives its web engine before WebKit starts any process.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vantel::engine_env {

// JavaScriptCore reads its options from the environment (`JSC_<option>=<value>`) in every
// process that runs it: the screen process (a script message's value lives in a script context
// there) and WebKit's web process, which inherits the screen process's environment.
//
// One collector marker thread instead of one per processor: the page's heap is a few MB, and
// WebKit makes and drops a short-lived script context for most bridge messages in both
// processes, so with the default a hidden, idle screen started eight marker threads anew for
// each collection, every wait renewal and heartbeat (bench/README.md, "Idle, the engine's
// options").
inline constexpr std::pair<const char*, const char*> kSettings[] = {
    {"JSC_numberOfGCMarkers", "1"},
};

// The settings to make, given how the environment reads now (`lookup` returns null for an unset
// name): a value already set, not empty, is left as it is, so that a person or a soak can still
// choose another.
std::vector<std::pair<std::string, std::string>>
settings_to_make(const std::function<const char*(const char*)>& lookup);

// Makes them in this process's environment. Called by the screen process before GTK or WebKit
// starts; WebKit's processes are the only ones it starts, and the supervising parent keeps its
// own environment.
void apply();

} // namespace vantel::engine_env
