// Keeps the screen running: the process that is started (by hand, at login) stays a small parent
// that runs the screen in a child process and starts it again when it dies. Some deaths cannot
// be caught inside the screen process at all (WebKit aborts it when a web process dies right
// after its launch), and a parent of the same executable works on every desktop that starts
// programs from an XDG autostart entry, with or without a service manager.
//
// The parent uses no GTK and starts no thread of its own. Its child execs this program again,
// which then runs the screen from a fresh image: libraries start threads before main
// (JavaScriptCore does), and a fork holds copies of whatever locks those threads held at that
// moment, so a forked child that went on to set up GTK and WebKit could wait on one for ever.
#pragma once

#include "backoff.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantel::supervisor {

// How a screen process ended, as the parent sees it.
enum class Ending {
    Final,        // an exit ("Salir", a logout signal, a hand-over), or the parent was told to stop
    Crash,        // killed by a signal: started again
    StartFailure, // a start that failed in the known ways (it said so before aborting)
};

// `wait_status` as waitpid gives it; `start_failure_noted` when the child said it fails to start.
Ending classify(int wait_status, bool start_failure_noted, bool stop_requested);

// When to start the screen again. A crash restarts at once, unless the screen keeps crashing:
// then with a growing delay (Backoff). A failed start is tried again after a growing delay, and
// given up after a few failures within a minute, since such a start (no display, a facility that
// cannot be set up) rarely heals by itself within seconds.
class RestartPolicy {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr int kStartAttempts = 4; // failed starts within kWindow before giving up
    static constexpr std::chrono::milliseconds kFirstStartDelay{1000};

    // The delay before the next start.
    std::chrono::milliseconds on_crash(Clock::time_point now);
    // The delay before the next start, or nothing: give up.
    std::optional<std::chrono::milliseconds> on_start_failure(Clock::time_point now);

  private:
    Backoff crashes_;
    std::deque<Clock::time_point> failures_; // within the last kWindow
};

// The arguments of a screen started again: the hidden-start flag added, so that a paired screen
// comes back hidden in the tray and an unpaired one shows its pairing form.
std::vector<std::string> restart_args(std::vector<std::string> args);

using Screen = std::function<int(const std::vector<std::string>&)>;

// How the child the parent forks becomes the screen process.
enum class Start {
    // It execs this program again with `args` and a mark in its environment; there `main` runs
    // the screen. When the exec fails, the child runs `screen` itself.
    ExecAgain,
    // It runs `screen` itself: only for a parent with no other threads (tests).
    InChild,
};

// How the parent watches a screen process that runs. A screen says it is alive every
// `beat_interval` from its main loop (`beat`); one silent for `stall_limit` is wedged (a lock
// never released, a blocking call that never returns) and is ended, and started again as after a
// crash. After passing on a stop signal, the parent ends a screen that is still there after
// `stop_grace`, so that a logout never waits on a wedged screen.
struct Watch {
    std::chrono::milliseconds beat_interval{10'000};
    std::chrono::milliseconds stall_limit{60'000};
    std::chrono::milliseconds stop_grace{10'000};
};

// Runs `screen(args)` in a child process and starts it again after a crash or a failed start, as
// RestartPolicy says. In the child, returns what `screen` returns. In the parent, returns the
// exit status of the last screen process once it ends for good (0 after a stop signal, which the
// parent passes on to the child); after giving up on failed starts it aborts, as a failed start
// does. When no child can be made, runs `screen` in this process.
int run(const std::vector<std::string>& args, const Screen& screen, Start start,
        const Watch& watch = {});

// The program's entry point: in a screen process that `run` started with Start::ExecAgain, runs
// `screen` (taking the mark out of the environment, so that its own children do not inherit it);
// otherwise supervises, as `run`.
int main(int argc, char** argv, const Screen& screen);

// Whether this process is a screen process that a supervising parent started again by exec.
bool started_as_screen();

// Called by a screen process that fails to start, just before it aborts. Async-signal-safe;
// does nothing in a process that has no supervising parent.
void note_start_failure();

// Called by a screen process every Watch::beat_interval from its main loop. Async-signal-safe;
// does nothing in a process that has no supervising parent.
void beat();

} // namespace vantel::supervisor
