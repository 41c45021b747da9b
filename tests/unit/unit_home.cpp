// The unit tests' home: a folder of the build, set before any test runs, so that nothing a test
// or a library it drives writes (GSettings' cache, WebKit's data) lands in the home of the person
// running them; GSettings keeps its values in memory, away from the desktop's settings service.
// Programs the tests start inherit all of it.
#include <glib.h>

#include <filesystem>
#include <string>

namespace {

const bool kUnitHome = [] {
    const std::string home = VANTEL_UNIT_HOME;
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    g_setenv("HOME", home.c_str(), TRUE);
    g_setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), TRUE);
    g_setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), TRUE);
    g_setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), TRUE);
    g_setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), TRUE);
    g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
    return true;
}();

} // namespace
