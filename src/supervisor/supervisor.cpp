#include "supervisor/supervisor.hpp"

#include "base/beat_pipe.hpp"

#include "base/glib_ptr.hpp"
#include "base/identity.hpp"
#include "base/log.hpp"
#include "program_files.hpp"

#include <glib.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string_view>

namespace vantel::supervisor {
namespace {

using namespace beat_pipe;

// The parent's own program file, as it was when the parent started: after a package upgrade
// replaced it, /proc/self/exe names the old, deleted file, while the path names the new one.
// Empty when it could not be told.
const std::string& started_from() {
    static const std::string file = [] {
        std::string self = own_file();
        if (self.ends_with(" (deleted)") || !g_path_is_absolute(self.c_str())) self.clear();
        return self;
    }();
    return file;
}

// What the child passes to execve, made before the fork: between the fork and the exec the child
// may only make async-signal-safe calls, and allocating memory is not one.
class ExecPlan {
  public:
    ExecPlan(const std::string& program, const std::vector<std::string>& args, int note_write_fd,
             bool restarted)
        : path_(program), args_(args) {
        if (args_.empty()) args_.push_back(path_);
        const std::string mark = std::string(kScreenMark) + "=";
        const std::string parent = std::string(kParentProgramMark) + "=";
        const std::string again = std::string(kRestartedMark) + "=";
        for (char** e = environ; e && *e; ++e) {
            const std::string_view entry(*e);
            if (!entry.starts_with(mark) && !entry.starts_with(parent) && !entry.starts_with(again))
                env_.emplace_back(*e);
        }
        env_.push_back(mark + std::to_string(note_write_fd));
        if (restarted) env_.push_back(again + "1");
        if (const std::string& self = started_from(); !self.empty()) env_.push_back(parent + self);
        for (auto& a : args_)
            argv_.push_back(a.data());
        argv_.push_back(nullptr);
        for (auto& e : env_)
            envp_.push_back(e.data());
        envp_.push_back(nullptr);
        failed_ = "vantel: cannot start the screen program " + path_ + ": ";
    }
    // Returns only when the exec failed.
    void exec() const { execve(path_.c_str(), argv_.data(), envp_.data()); }
    const char* failure_text() const { return failed_.c_str(); }

  private:
    std::string path_, failed_;
    std::vector<std::string> args_, env_;
    std::vector<char*> argv_, envp_;
};

// Async-signal-safe: a line on standard error from a forked child.
void say_from_child(const char* text) {
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, text, std::strlen(text));
}

// What the parent waits for: the stop signals and the screen's end.
constexpr int kWaitedSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGCHLD};

// What a screen process said through its pipe since the last look, as events.
void drain(int fd, std::deque<Event>& events) {
    char bytes[256];
    bool beat = false;
    for (;;) {
        const ssize_t n = read(fd, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // empty (EAGAIN), closed, or gone
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] == kStartFailureByte) events.emplace_back(event::StartFailure{});
            if (bytes[i] == kNewBuildByte) events.emplace_back(event::NewBuild{});
            if (bytes[i] == kBeatByte) beat = true;
        }
    }
    if (beat) events.emplace_back(event::Beat{});
}

// Whether a debugger holds process `pid` (its state in /proc is "t").
bool traced(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    gchar* text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path, &text, &length, nullptr)) return false;
    const GCharPtr owned(text);
    const std::string_view stat(text, length);
    const auto close_paren = stat.rfind(')');
    return close_paren != std::string_view::npos && close_paren + 2 < stat.size() &&
           stat[close_paren + 2] == 't';
}

// The thread that waits for the parent's signals, with them blocked.
pthread_t waiter;

// Blocking a signal holds only in the thread that blocks it, and libraries may start threads of
// their own, even before main (JavaScriptCore does): a signal for the process that comes while the
// waiter is not inside its wait may be given to one of those, where its default action would
// end the parent and leave the screen unsupervised. There it is handed on to the waiter, which
// has it blocked and takes it in its wait.
void hand_to_waiter(int signum) {
    const int saved = errno;
    if (!pthread_equal(pthread_self(), waiter)) pthread_kill(waiter, signum);
    errno = saved;
}

// The waited-for signals routed to the waiter while the parent supervises; put back as they were
// before the screen runs in this process, before the parent execs its program anew, and when the
// parent returns.
class RoutedSignals {
  public:
    RoutedSignals() { route(); }
    ~RoutedSignals() { restore(); }
    RoutedSignals(const RoutedSignals&) = delete;
    RoutedSignals& operator=(const RoutedSignals&) = delete;
    void route() {
        waiter = pthread_self();
        struct sigaction route = {};
        route.sa_handler = &hand_to_waiter;
        sigfillset(&route.sa_mask);
        route.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < std::size(kWaitedSignals); ++i)
            sigaction(kWaitedSignals[i], &route, &before_[i]);
        restored_ = false;
    }
    void restore() {
        if (restored_) return;
        restored_ = true;
        for (std::size_t i = 0; i < std::size(kWaitedSignals); ++i)
            sigaction(kWaitedSignals[i], &before_[i], nullptr);
    }

  private:
    struct sigaction before_[std::size(kWaitedSignals)] = {};
    bool restored_ = false;
};

// Replaces this parent with its program file anew, with `args` and the hidden-start flag: the
// signals as they were given to us, so that the new program starts as this one did. Returns only
// when the exec failed, with the signals routed again and the error.
int exec_anew(const std::string& self, const std::vector<std::string>& args, RoutedSignals& routed,
              const sigset_t& before, const sigset_t& handled) {
    std::vector<std::string> again = restart_args(args);
    std::vector<char*> argv;
    for (auto& a : again)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    log::record(log::Level::Note, "new-build",
                "a new build of the program is installed; starting it: " + self);
    routed.restore();
    sigprocmask(SIG_SETMASK, &before, nullptr);
    execv(self.c_str(), argv.data());
    const int error = errno;
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    routed.route();
    return error;
}

} // namespace

std::vector<std::string> restart_args(std::vector<std::string> args) {
    const bool hidden = args.size() > 1 && std::find(args.begin() + 1, args.end(),
                                                     identity::kHiddenFlag) != args.end();
    if (!hidden) args.push_back(identity::kHiddenFlag);
    return args;
}

std::string screen_program() {
    return screen_program_beside(own_file());
}

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const std::string screen = screen_program();
    if (screen.empty()) {
        if (!g_get_prgname()) g_set_prgname(identity::kPackageName);
        log::record(log::Level::Warning, "supervisor",
                    std::string("the screen program ") + program_files::kScreenProgram +
                        " is missing beside this program and in " +
                        program_files::kScreenDirFromBin + "; reinstall the package");
        return 127;
    }
    if (access(screen.c_str(), X_OK) != 0) {
        const int error = errno;
        if (!g_get_prgname()) g_set_prgname(identity::kPackageName);
        log::record(log::Level::Warning, "supervisor",
                    "the screen program " + screen + " cannot be run: " + std::strerror(error) +
                        "; reinstall the package");
        return 126;
    }
    return run(args, screen);
}

int run(const std::vector<std::string>& args, const Launch& launch, const Watch& watch) {
    const std::string* program = std::get_if<std::string>(&launch);
    const Screen* screen = std::get_if<Screen>(&launch);
    // The parent takes its signals synchronously: stop signals and the child's end are blocked
    // here and waited for. SIGCHLD is given a handler (the routing below): an ignored one
    // inherited from whoever started us would reap the child before we could see how it ended.
    sigset_t handled, before;
    sigemptyset(&handled);
    for (int s : kWaitedSignals)
        sigaddset(&handled, s);
    sigprocmask(SIG_BLOCK, &handled, &before);
    struct RestoreMask {
        const sigset_t& mask;
        ~RestoreMask() { sigprocmask(SIG_SETMASK, &mask, nullptr); }
    } restore{before};
    RoutedSignals routed; // gone before the mask is restored
    // The screen, in this process, starts with the signals as they were given to us; its own
    // child processes need SIGCHLD at its default.
    const auto as_given = [&] {
        routed.restore();
        std::signal(SIGCHLD, SIG_DFL);
        sigprocmask(SIG_SETMASK, &before, nullptr);
    };
    const std::string& self = started_from(); // before anything can replace the file

    Machine m;
    std::vector<std::string> child_args = args;
    pid_t child = -1;
    int notes_fd = -1; // the read end of the running screen's pipe
    bool started_once = false;

    // Starts a screen process. In the child, or when no child can be made, what `run` returns.
    const auto start = [&]() -> std::optional<int> {
        int pipe_fds[2];
        // Non-blocking: reading it after the child's end must not wait for anyone.
        const bool piped = pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0;
        std::optional<ExecPlan> plan;
        const bool again = started_once;
        started_once = true;
        if (program) plan.emplace(*program, child_args, piped ? pipe_fds[1] : -1, again);
        const pid_t pid = fork();
        if (pid == 0) {
            if (piped) close(pipe_fds[0]);
            as_given();
            if (!plan) return (*screen)(child_args, ScreenPipe{piped ? pipe_fds[1] : -1, again});
            // The write end crosses the exec; it is closed on exec again over there.
            if (piped) fcntl(pipe_fds[1], F_SETFD, 0);
            plan->exec();
            // The reason by its name (EACCES, ENOENT): the text of an error is not safe to
            // look up here.
            const char* reason = strerrorname_np(errno);
            say_from_child(plan->failure_text());
            say_from_child(reason ? reason : "?");
            say_from_child("\n");
            _exit(127); // an exit, not a crash: not started again
        }
        if (piped) close(pipe_fds[1]);
        if (!g_get_prgname()) g_set_prgname(identity::kPackageName); // names our log lines
        if (pid < 0) {
            log::record(log::Level::Warning, "supervisor",
                        std::string("cannot start the screen process (") + std::strerror(errno) +
                            "); running it unsupervised");
            if (piped) close(pipe_fds[0]);
            as_given();
            if (!plan) return (*screen)(child_args, ScreenPipe{});
            const ExecPlan alone(*program, child_args, -1, again);
            alone.exec();
            log::record(log::Level::Warning, "supervisor",
                        "cannot start the screen program " + *program + ": " +
                            std::strerror(errno));
            return 127;
        }
        child = pid;
        notes_fd = piped ? pipe_fds[0] : -1;
        started(m, Clock::now());
        return std::nullopt;
    };
    const auto screen_gone = [&] {
        child = -1;
        if (notes_fd >= 0) close(notes_fd);
        notes_fd = -1;
    };

    if (const auto status = start()) return *status;
    std::deque<Event> events;
    for (;;) {
        // What the screen said and its end first, so that a beat waiting in the pipe counts
        // before the watch judges the silence; then the time; then the signals, even when there
        // is no time to wait: a stop signal pending at a restart is taken before it. A screen
        // without a pipe cannot beat, so its silence means nothing.
        const bool due = Clock::now() >= next_look(m, watch);
        const bool backing_off = m.state == State::BackingOff;
        const bool cannot_beat = child > 0 && (notes_fd < 0 || traced(child));
        if (notes_fd >= 0) drain(notes_fd, events);
        if (child > 0) {
            int status = 0;
            const pid_t r = waitpid(child, &status, WNOHANG);
            if (r == child) {
                if (notes_fd >= 0) drain(notes_fd, events);
                events.emplace_back(event::ChildExited{status});
                screen_gone();
            } else if (r < 0 && errno != EINTR) {
                // Someone else reaped it (cannot happen with SIGCHLD at its default): count it as
                // an exit, so that the parent does not wait for ever.
                log::record(log::Level::Warning, "supervisor",
                            std::string("cannot wait for the screen process: ") +
                                std::strerror(errno));
                events.emplace_back(event::ChildExited{0});
                screen_gone();
            }
        }
        if (due) {
            if (backing_off)
                events.emplace_back(event::BackoffOver{});
            else
                events.emplace_back(event::Tick{cannot_beat});
        }
        while (!events.empty()) {
            const Event e = std::move(events.front());
            events.pop_front();
            for (const Action& a : step(m, e, Clock::now(), watch)) {
                switch (a.kind) {
                case Action::Kind::Log:
                    if (a.restart_in)
                        log::record(a.warning ? log::Level::Warning : log::Level::Note, a.event,
                                    a.text,
                                    {{"VANTEL_RESTART_MS", std::to_string(a.restart_in->count())}});
                    else
                        log::record(a.warning ? log::Level::Warning : log::Level::Note, a.event,
                                    a.text);
                    break;
                case Action::Kind::SendSignal:
                    if (child > 0) kill(child, a.number);
                    break;
                case Action::Kind::Exit:
                    return a.number;
                case Action::Kind::StartScreen:
                    child_args = restart_args(std::move(child_args));
                    if (const auto status = start()) return *status;
                    break;
                case Action::Kind::ExecAnew: {
                    const int error =
                        self.empty() ? ENOENT : exec_anew(self, args, routed, before, handled);
                    events.emplace_back(event::ExecFailed{std::strerror(error)});
                    break;
                }
                case Action::Kind::GiveUp:
                    routed.restore();
                    sigprocmask(SIG_SETMASK, &before, nullptr);
                    std::abort();
                }
            }
        }
        // Look again by the next time the state names even when no signal comes: the beats come
        // through the pipe.
        const auto wait = std::max(std::chrono::nanoseconds{0}, next_look(m, watch) - Clock::now());
        const timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000),
                          static_cast<long>(wait.count() % 1'000'000'000)};
        const int signum = sigtimedwait(&handled, nullptr, &ts);
        if (signum > 0 && is_stop_signal(signum)) events.emplace_back(event::StopSignal{signum});
    }
}

} // namespace vantel::supervisor
