// The supervising parent's states and events in one place, and the pure function that takes the
// parent from one state to the next: what it does (start the screen, send it a signal, end,
// run the program file anew) comes back as actions, which src/supervisor/supervisor.cpp carries
// out.
//
//   Starting    a screen process runs and has not beaten yet
//   Running     a screen process runs and beats
//   BackingOff  no screen process: waiting to start the next one
//   Stopping    a stop signal was passed on to the screen process: waiting for its end
//   GivenUp     the screen keeps failing to start: the parent ends
//   Ended       the parent ends with `exit_status` (or runs its program file anew)
//
// Events: the screen process exited, it beat, it said its start failed or a new build is
// installed, the watch timer came round, a stop signal came, the back-off delay is over, and
// running the program file anew failed.
#pragma once

#include "base/backoff.hpp"
#include "base/beat_pipe.hpp"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantel::supervisor {

using Clock = std::chrono::steady_clock;

// How a screen process ended, as the parent sees it.
enum class Ending {
    Final,        // an exit ("Salir", a logout signal, a hand-over), or the parent was told to stop
    Stopped,      // killed by a stop signal (SIGTERM, SIGINT, SIGHUP): a stop, as when told to
    Crash,        // killed by any other signal: started again
    StartFailure, // a start that failed in the known ways (it said so before aborting)
    NewBuild,     // it said a new build of the program is installed, and exited: the parent
                  // execs its own program file anew, which starts the new screen program
};

// What a screen process said through its pipe before it ended.
struct Said {
    bool start_failure = false; // it fails to start
    bool new_build = false;     // a new build of the program is installed
};

// Whether `signum` ends the program for good (a logout, a person ending it).
bool is_stop_signal(int signum);

// `wait_status` as waitpid gives it; `said` what the child said before it ended.
Ending classify(int wait_status, Said said, bool stop_requested);

// When to start the screen again. A crash restarts at once, unless the screen keeps crashing:
// then with a growing delay (Backoff). A failed start is tried again after a growing delay, and
// given up after a few failures within a minute, since such a start (no display, a facility that
// cannot be set up) rarely heals by itself within seconds.
class RestartPolicy {
  public:
    using Clock = supervisor::Clock;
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

// How the parent watches a screen process that runs. A screen says it is alive every
// `beat_interval` from its main loop (`beat`); one silent for `stall_limit` is wedged (a lock
// never released, a blocking call that never returns) and is sent SIGABRT, so that a crash
// handler keeps where it hung, then SIGKILL `abort_grace` later if it is still there; it is
// started again as after a crash. Only time in which the parent itself ran and the screen could
// beat counts: a parent woken `resume_gap` later than it asked (the tree was stopped, the machine
// slept) or a screen found stopped starts a fresh period. After passing on a stop signal, the
// parent ends a screen that is still there after `stop_grace`, so that a logout never waits on a
// wedged screen.
struct Watch {
    std::chrono::milliseconds beat_interval = beat_pipe::kBeatInterval;
    std::chrono::milliseconds stall_limit{60'000};
    std::chrono::milliseconds stop_grace{10'000};
    std::chrono::milliseconds abort_grace{5'000};
    std::chrono::milliseconds resume_gap{5'000};
};

enum class State { Starting, Running, BackingOff, Stopping, GivenUp, Ended };
const char* state_name(State state);

namespace event {
struct ChildExited {
    int wait_status;
};
struct Beat {};
struct StartFailure {};
struct NewBuild {};
// The watch timer came round: `screen_traced` when the screen process was found held by a
// debugger, when it cannot beat.
struct Tick {
    bool screen_traced = false;
};
struct StopSignal {
    int signum;
};
struct BackoffOver {};
struct ExecFailed {
    std::string reason;
};
} // namespace event
using Event = std::variant<event::ChildExited, event::Beat, event::StartFailure, event::NewBuild,
                           event::Tick, event::StopSignal, event::BackoffOver, event::ExecFailed>;

// What the parent must do.
struct Action {
    enum class Kind {
        StartScreen,
        SendSignal, // `number` to the screen process
        Exit,       // the parent ends with status `number`
        ExecAnew,   // run the parent's program file anew
        GiveUp,     // abort, as a failed start does
        Log,        // a line: `warning` or a note, its `event`, `text` and `restart_in`
    };
    Kind kind;
    int number = 0;
    bool warning = false;
    std::string event;
    std::string text;
    std::optional<std::chrono::milliseconds> restart_in; // VANTEL_RESTART_MS

    bool operator==(const Action&) const = default;
};

// Everything the parent knows. Starts in Starting: the first screen is started by the caller.
struct Machine {
    State state = State::Starting;
    Said said;                                   // by the screen process that runs
    int stop_signal = 0;                         // passed on, in Stopping
    Clock::time_point last_look{};               // the last event seen while a screen runs
    std::chrono::milliseconds silence{0};        // counted silence of the screen
    std::optional<Clock::time_point> aborted_at; // SIGABRT sent for a stall
    std::optional<Clock::time_point> stop_at;    // the stop signal passed on
    bool killed = false;                         // SIGKILL sent
    Clock::time_point restart_at{};              // in BackingOff
    int exit_status = 0;                         // in Ended
    RestartPolicy policy;
};

// A screen process was started at `now`.
void started(Machine& m, Clock::time_point now);

// Takes `m` to its next state on `e` at `now`; what the parent must do, in order.
std::vector<Action> step(Machine& m, const Event& e, Clock::time_point now, const Watch& watch);

// When the parent must look again at the latest, with no event meanwhile.
Clock::time_point next_look(const Machine& m, const Watch& watch);

} // namespace vantel::supervisor
