#include "stop_signals.hpp"

#include <gtest/gtest.h>

#include <glib-unix.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace {

// Runs `body` in a child process (signals and their handlers are process-wide) and returns the
// exit status it chose: 0 when every check in it held, another number naming the one that failed.
template <typename Body> int in_child(Body body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

gboolean on_glib_signal(gpointer seen) {
    *static_cast<bool*>(seen) = true;
    return G_SOURCE_CONTINUE;
}

TEST(StopSignals, NotedInTheHandlerAndStillHandedToGlib) {
    EXPECT_EQ(in_child([] {
                  bool glib_saw = false;
                  const guint id = g_unix_signal_add(SIGTERM, &on_glib_signal, &glib_saw);
                  const int signals[] = {SIGTERM};
                  vantel::stop_signals::note_after_glib(signals, 1);
                  if (vantel::stop_signals::received()) return 1;
                  raise(SIGTERM);
                  // Noted at once, before the main loop has run at all.
                  if (!vantel::stop_signals::received()) return 2;
                  if (glib_saw) return 3;
                  // And GLib's own source still gets it on the loop.
                  const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
                  while (!glib_saw && g_get_monotonic_time() < deadline)
                      g_main_context_iteration(nullptr, FALSE);
                  g_source_remove(id);
                  return glib_saw ? 0 : 4;
              }),
              0);
}

TEST(StopSignals, ASignalWithItsDefaultActionIsLeftAlone) {
    // Nothing to chain to: the signal keeps ending the process as it would without us.
    EXPECT_EQ(in_child([] {
                  signal(SIGHUP, SIG_DFL);
                  const int signals[] = {SIGHUP};
                  vantel::stop_signals::note_after_glib(signals, 1);
                  raise(SIGHUP);
                  return 0;
              }),
              100 + SIGHUP);
}

} // namespace
