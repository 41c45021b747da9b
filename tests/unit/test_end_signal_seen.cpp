#include "screen/end_signal_seen.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <glib-unix.h>
#include <glib.h>

namespace {

gboolean on_glib_signal(gpointer seen) {
    *static_cast<bool*>(seen) = true;
    return G_SOURCE_CONTINUE;
}

// Signals and their handlers are process-wide, and GLib's signal sources need a process of their
// own (a fork of a process whose GLib threads already run has none of them): each case runs in a
// fresh copy of the test program, its exit status saying which check failed.
class StopSignals : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StopSignals, NotedInTheHandlerAndStillHandedToGlib) {
    EXPECT_EXIT(std::exit([] {
                    bool glib_saw = false;
                    const guint id = g_unix_signal_add(SIGTERM, &on_glib_signal, &glib_saw);
                    const int signals[] = {SIGTERM};
                    vantel::end_signal_seen::note_after_glib(signals);
                    if (vantel::end_signal_seen::received()) return 1;
                    raise(SIGTERM);
                    // Noted at once, before the main loop has run at all.
                    if (!vantel::end_signal_seen::received()) return 2;
                    if (glib_saw) return 3;
                    // And GLib's own source still gets it on the loop.
                    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
                    while (!glib_saw && g_get_monotonic_time() < deadline)
                        g_main_context_iteration(nullptr, FALSE);
                    g_source_remove(id);
                    return glib_saw ? 0 : 4;
                }()),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(StopSignals, ASignalWithItsDefaultActionIsLeftAlone) {
    // Nothing to chain to: the signal keeps ending the process as it would without us.
    EXPECT_EXIT(std::exit([] {
                    signal(SIGHUP, SIG_DFL);
                    const int signals[] = {SIGHUP};
                    vantel::end_signal_seen::note_after_glib(signals);
                    raise(SIGHUP);
                    return 0;
                }()),
                ::testing::KilledBySignal(SIGHUP), "");
}

} // namespace
