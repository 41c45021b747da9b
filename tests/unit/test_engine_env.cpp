/*
 * Checks how JavaScriptCore options get into the environment without overriding a choice already
 * made there. settings_to_make decides, through a lookup function, which name and value pairs are
 * still to be set; apply does the same on the real environment. The first test answers the lookup
 * from a map, and the second changes this process's own variable and puts it back at the end.
 */
#include "screen/engine_env.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <map>
#include <string>

namespace {

using vantel::engine_env::apply;
using vantel::engine_env::settings_to_make;

// What the environment holds for the markers' option, and what the program then makes.
TEST(EngineEnv, LeavesAValueAlreadyChosenAndMakesTheRest) {
    struct Case {
        const char* what;
        const char* markers_now; // null: unset
        bool made;
    };
    const Case cases[] = {
        {"unset", nullptr, true},
        {"set empty (JavaScriptCore would ignore it)", "", true},
        {"chosen by a person or a soak", "4", false},
        {"the same value", "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set in all the cases, so the loop below can also show that an unrelated option is not
        // among the settings made.
        std::map<std::string, std::string> env = {{"JSC_collectContinuously", "1"}};
        if (c.markers_now) env["JSC_numberOfGCMarkers"] = c.markers_now;
        // Answers like getenv: null for an unset name, and otherwise a pointer into env, which
        // stays valid because env is not changed during the call.
        auto made = settings_to_make([&](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        });
        bool markers = false;
        for (const auto& [name, value] : made) {
            EXPECT_NE(name, "JSC_collectContinuously") << "an option the program does not set";
            if (name == "JSC_numberOfGCMarkers") {
                markers = true;
                EXPECT_EQ(value, "1");
            }
        }
        EXPECT_EQ(markers, c.made);
    }
}

// In this process's own environment, as the screen process makes it before WebKit starts.
TEST(EngineEnv, ApplyKeepsAChosenValue) {
    const char* saved = g_getenv("JSC_numberOfGCMarkers");
    // Copied before the first change, because the pointer from g_getenv may not survive a later
    // g_setenv.
    const std::string restore = saved ? saved : "";
    g_setenv("JSC_numberOfGCMarkers", "3", TRUE);
    apply();
    EXPECT_STREQ(g_getenv("JSC_numberOfGCMarkers"), "3");
    g_unsetenv("JSC_numberOfGCMarkers");
    apply();
    EXPECT_STREQ(g_getenv("JSC_numberOfGCMarkers"), "1");
    if (saved)
        g_setenv("JSC_numberOfGCMarkers", restore.c_str(), TRUE);
    else
        g_unsetenv("JSC_numberOfGCMarkers");
}

} // namespace
