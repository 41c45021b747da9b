/*
 * Decides what a supervising parent does next, without doing it: each event and the current time
 * go into step, which changes the Machine and returns the actions for the caller to carry out in
 * order. The caller asks next_look how long it may wait, then feeds in a Tick or, after a delay, a
 * BackoffOver. An ended child is judged by classify, and RestartPolicy turns a crash or failed
 * start into a delay or into giving up. The Machine holds what these functions share, and started
 * must reset it for each new screen process.
 */
#include "supervisor/supervisor_states.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace vantel::supervisor {
namespace {

using std::chrono::milliseconds;

// Cuts to tenths instead of rounding, and leaves out a zero tenth: 2570 ms gives 25 tenths and
// "2.5 s", 10000 ms gives "10 s".
std::string seconds_text(milliseconds t) {
    const auto tenths = t.count() / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") +
           " s";
}

// sigabbrev_np gives null for a number that is no known signal, which then reads "SIG?".
std::string sig_text(int signum) {
    const char* abbrev = sigabbrev_np(signum);
    return std::string("SIG") + (abbrev ? abbrev : "?");
}

std::string ending_text(int status) {
    if (WIFSIGNALED(status))
        return "by " + sig_text(WTERMSIG(status)) + " (signal " + std::to_string(WTERMSIG(status)) +
               ")";
    return "with status " + std::to_string(WEXITSTATUS(status));
}

// The exit status that stands for the screen's ending in the parent.
int exit_status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

using Kind = Action::Kind;

Action warning(std::string event, std::string text,
               std::optional<milliseconds> restart_in = std::nullopt) {
    return Action{Kind::Log, 0, true, std::move(event), std::move(text), restart_in};
}
Action note(std::string event, std::string text) {
    return Action{Kind::Log, 0, false, std::move(event), std::move(text), std::nullopt};
}
// The number means what the kind needs: the signal for SendSignal, the exit status for Exit.
Action act(Kind kind, int number = 0) {
    return Action{kind, number, false, {}, {}, std::nullopt};
}

// The states in which a child process exists. One that was sent SIGKILL still counts until its
// ChildExited event comes.
bool screen_runs(State s) {
    return s == State::Starting || s == State::Running || s == State::Stopping;
}

// Four looks per stall limit, so a limit of 60 s gives one every 15 s. The floor of 1 ms keeps a
// tiny limit from giving 0, which would make the caller loop without waiting.
milliseconds look_interval(const Watch& watch) {
    return std::max(watch.stall_limit / 4, milliseconds{1});
}

// A delay of 0 takes this way too: restart_at is then already due, and the caller still gets to
// take a pending stop signal before the new screen starts.
void back_off(Machine& m, milliseconds delay, Clock::time_point now) {
    m.state = State::BackingOff;
    m.restart_at = now + delay;
}

void end(Machine& m, int status, std::vector<Action>& out) {
    m.state = State::Ended;
    m.exit_status = status;
    out.push_back(act(Kind::Exit, status));
}

// Counts the time since the last look as silence of the screen, unless the parent was not
// running for much of it (woken well after it asked) or the screen could not beat.
void count_silence(Machine& m, Clock::time_point now, const Watch& watch, bool screen_traced) {
    // Taken before last_look moves, since next_look counts from it. With a limit of 60 s and a
    // steady silence, the looks bring the sum to 15, 30, 45 and 60 s.
    const Clock::time_point asked = next_look(m, watch);
    if (screen_traced || now > asked + watch.resume_gap)
        m.silence = milliseconds{0}; // a fresh period
    else
        m.silence += std::chrono::duration_cast<milliseconds>(now - m.last_look);
    m.last_look = now;
}

// Logs come before Exit, GiveUp and ExecAnew in the list, because the caller does not come back to
// the list after carrying out an Exit or a GiveUp.
std::vector<Action> on_exit(Machine& m, int status, Clock::time_point now) {
    std::vector<Action> out;
    switch (classify(status, m.said, m.state == State::Stopping)) {
    case Ending::Final:
        if (m.state == State::Stopping) {
            out.push_back(note("exit", "exit: the screen ended after " + sig_text(m.stop_signal) +
                                           "; ending, status 0"));
            end(m, 0, out);
        } else {
            // The screen's own status is passed on, so a child that exits with 127 because its
            // exec failed makes the parent end with 127.
            end(m, exit_status_of(status), out);
        }
        break;
    case Ending::Stopped:
        out.push_back(note("exit", "exit: the screen process was ended " + ending_text(status) +
                                       "; ending, status 0"));
        end(m, 0, out);
        break;
    case Ending::Crash: {
        const milliseconds delay = m.policy.on_crash(now);
        out.push_back(warning("screen-died",
                              "the screen process ended " + ending_text(status) +
                                  "; starting it again in " + std::to_string(delay.count()) + " ms",
                              delay));
        back_off(m, delay, now);
        break;
    }
    case Ending::StartFailure:
        if (const auto next = m.policy.on_start_failure(now)) {
            out.push_back(warning("start-retry",
                                  "the screen failed to start; trying again in " +
                                      std::to_string(next->count()) + " ms",
                                  *next));
            back_off(m, *next, now);
            break;
        }
        out.push_back(warning("start-given-up", "the screen failed to start " +
                                                    std::to_string(RestartPolicy::kStartAttempts) +
                                                    " times within a minute; giving up"));
        m.state = State::GivenUp;
        out.push_back(act(Kind::GiveUp));
        break;
    case Ending::NewBuild:
        // Set before the exec is tried: if it fails, the ExecFailed event finds the machine in
        // this state, the one from which step goes back to starting the screen.
        m.state = State::Ended;
        out.push_back(act(Kind::ExecAnew));
        break;
    }
    return out;
}

std::vector<Action> on_tick(Machine& m, bool screen_traced, Clock::time_point now,
                            const Watch& watch) {
    std::vector<Action> out;
    if (m.state == State::BackingOff) return out;
    // Comes before the return for a killed screen because it also moves last_look. If that stood
    // still, next_look would stay in the past and the caller would spin until the child is reaped.
    count_silence(m, now, watch, screen_traced);
    if (m.killed) return out;
    if (m.state == State::Stopping) {
        // While stopping, only the time since the stop signal counts; neither beats nor silence
        // change this deadline.
        if (m.stop_at && now - *m.stop_at >= watch.stop_grace) {
            out.push_back(
                warning("screen-stuck", "the screen process has not ended " +
                                            seconds_text(watch.stop_grace) +
                                            " after the stop signal; ending it (SIGKILL)"));
            out.push_back(act(Kind::SendSignal, SIGKILL));
            m.killed = true;
        }
        return out;
    }
    // A beat that comes after SIGABRT does not clear aborted_at, so SIGKILL still follows once the
    // grace is over.
    if (m.aborted_at) {
        if (now - *m.aborted_at >= watch.abort_grace) {
            out.push_back(warning("screen-stuck", "the screen process is still there " +
                                                      seconds_text(watch.abort_grace) +
                                                      " after SIGABRT; ending it (SIGKILL)"));
            out.push_back(act(Kind::SendSignal, SIGKILL));
            m.killed = true;
        }
        return out;
    }
    if (m.silence >= watch.stall_limit) {
        out.push_back(warning("screen-stuck", "the screen process has not answered for " +
                                                  seconds_text(watch.stall_limit) +
                                                  "; ending it (SIGABRT, for a core and a trace)"));
        out.push_back(act(Kind::SendSignal, SIGABRT));
        m.aborted_at = now;
    }
    return out;
}

} // namespace

bool is_stop_signal(int signum) {
    return signum == SIGTERM || signum == SIGINT || signum == SIGHUP;
}

// The order matters. After a requested stop every ending is final, even a crash. A plain exit is
// final too, even when a start failure was noted, and a new build counts only with status 0. A
// stop signal that killed the screen directly is not a crash, so it is not started again.
Ending classify(int wait_status, Said said, bool stop_requested) {
    if (stop_requested) return Ending::Final;
    if (WIFEXITED(wait_status))
        return said.new_build && WEXITSTATUS(wait_status) == 0 ? Ending::NewBuild : Ending::Final;
    if (is_stop_signal(WTERMSIG(wait_status))) return Ending::Stopped;
    return said.start_failure ? Ending::StartFailure : Ending::Crash;
}

std::chrono::milliseconds RestartPolicy::on_crash(Clock::time_point now) {
    return crashes_.on_death(now);
}

std::optional<std::chrono::milliseconds> RestartPolicy::on_start_failure(Clock::time_point now) {
    // A failure exactly kWindow old no longer counts. Crashes and good starts do not clear the
    // list; only time does.
    while (!failures_.empty() && now - failures_.front() >= kWindow)
        failures_.pop_front();
    failures_.push_back(now);
    const int n = static_cast<int>(failures_.size());
    if (n >= kStartAttempts) return std::nullopt;
    // The delay doubles with each failure in the window: with a first delay of 1 s and four
    // attempts it is 1, 2 and 4 s, and the fourth failure gives up. The new failure is already
    // counted, so n is at least 1 and the shift is not negative.
    return kFirstStartDelay * (1L << (n - 1));
}

const char* state_name(State state) {
    switch (state) {
    case State::Starting:
        return "starting";
    case State::Running:
        return "running";
    case State::BackingOff:
        return "backing off";
    case State::Stopping:
        return "stopping";
    case State::GivenUp:
        return "given up";
    case State::Ended:
        return "ended";
    }
    return "?";
}

// The policy is left alone, so that its delays can grow across restarts. Silence counts from here,
// so a screen that never beats is also ended after the stall limit.
void started(Machine& m, Clock::time_point now) {
    m.state = State::Starting;
    m.said = {};
    m.stop_signal = 0;
    m.last_look = now;
    m.silence = milliseconds{0};
    m.aborted_at.reset();
    m.stop_at.reset();
    m.killed = false;
}

// The earlier of the regular look and the deadline that applies in this state, so that a deadline
// between two looks is not missed.
Clock::time_point next_look(const Machine& m, const Watch& watch) {
    if (m.state == State::BackingOff) return m.restart_at;
    Clock::time_point at = m.last_look + look_interval(watch);
    // After SIGKILL the old deadline has passed; using it would leave no time to wait.
    if (!screen_runs(m.state) || m.killed) return at;
    if (m.state == State::Stopping) {
        if (m.stop_at) at = std::min(at, *m.stop_at + watch.stop_grace);
    } else if (m.aborted_at) {
        at = std::min(at, *m.aborted_at + watch.abort_grace);
    } else {
        // With a limit of 60 s and 50 s of silence, the next look comes after 10 s instead of 15.
        at = std::min(at, m.last_look + std::max(watch.stall_limit - m.silence, milliseconds{0}));
    }
    return at;
}

std::vector<Action> step(Machine& m, const Event& e, Clock::time_point now, const Watch& watch) {
    if (m.state == State::Ended || m.state == State::GivenUp) {
        // Only a failed exec brings an ended parent back.
        const auto* failed = std::get_if<event::ExecFailed>(&e);
        if (!failed) return {};
        const milliseconds delay = m.policy.on_crash(now);
        back_off(m, delay, now);
        return {warning("supervisor",
                        "cannot start the new build of the program: " + failed->reason +
                            "; starting the screen again in " + std::to_string(delay.count()) +
                            " ms",
                        delay)};
    }
    return std::visit(
        [&](const auto& ev) -> std::vector<Action> {
            using E = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<E, event::ChildExited>) {
                if (!screen_runs(m.state)) return {};
                return on_exit(m, ev.wait_status, now);
            } else if constexpr (std::is_same_v<E, event::Beat>) {
                if (!screen_runs(m.state)) return {};
                m.last_look = now;
                m.silence = milliseconds{0};
                // Only Starting moves on: a beat from a screen that is stopping must not cancel
                // the stop.
                if (m.state == State::Starting) m.state = State::Running;
                return {};
            } else if constexpr (std::is_same_v<E, event::StartFailure>) {
                m.said.start_failure = true;
                return {};
            } else if constexpr (std::is_same_v<E, event::NewBuild>) {
                m.said.new_build = true;
                return {};
            } else if constexpr (std::is_same_v<E, event::Tick>) {
                return on_tick(m, ev.screen_traced, now, watch);
            } else if constexpr (std::is_same_v<E, event::StopSignal>) {
                if (m.state == State::BackingOff) {
                    std::vector<Action> out{note("exit", "exit: ended by " + sig_text(ev.signum) +
                                                             " while waiting to start the screen "
                                                             "again, status 0")};
                    end(m, 0, out);
                    return out;
                }
                // Later stop signals are passed on as well, but the grace runs from the first:
                // with a grace of 10 s, SIGTERM at 0 s and SIGINT at 3 s, SIGKILL is due at 10 s.
                if (m.state != State::Stopping) {
                    m.state = State::Stopping;
                    m.stop_signal = ev.signum;
                    m.stop_at = now;
                }
                return {act(Kind::SendSignal, ev.signum)};
            } else if constexpr (std::is_same_v<E, event::BackoffOver>) {
                // Without this check a late event could start a second screen beside a running
                // one.
                if (m.state != State::BackingOff) return {};
                started(m, now);
                return {act(Kind::StartScreen)};
            } else {
                return {}; // a failed exec while a screen runs: nothing was tried
            }
        },
        e);
}

} // namespace vantel::supervisor
