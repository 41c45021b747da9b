#include "supervisor.hpp"

#include "glib_ptr.hpp"
#include "identity.hpp"
#include "log.hpp"
#include "program_files.hpp"

#include <glib.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace vantel::supervisor {
namespace {

// The write end of the pipe to the parent, in a supervised screen process.
int note_fd = -1;

// What a screen process writes to the pipe.
constexpr char kStartFailureByte = 'F';
constexpr char kBeatByte = 'B';
constexpr char kNewBuildByte = 'N';

std::string seconds_text(std::chrono::milliseconds t) {
    const auto tenths = t.count() / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") +
           " s";
}

// Marks a screen process that a parent started; the value is the number of the pipe's write end
// it inherited, or -1.
constexpr const char* kScreenMark = "VANTEL_SCREEN_NOTE_FD";
// The started program's own file, for a screen that writes it down (the start-at-login entry).
constexpr const char* kParentProgramMark = "VANTEL_SCREEN_PARENT";

// In a screen process: the file of the program that started it, or empty.
std::string parent_file;

// This process's own file, or empty.
std::string own_file() {
    GCharPtr link(g_file_read_link("/proc/self/exe", nullptr));
    return link ? link.get() : "";
}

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
    ExecPlan(const std::string& program, const std::vector<std::string>& args, int note_write_fd)
        : path_(program), args_(args) {
        if (args_.empty()) args_.push_back(path_);
        const std::string mark = std::string(kScreenMark) + "=";
        const std::string parent = std::string(kParentProgramMark) + "=";
        for (char** e = environ; e && *e; ++e) {
            const std::string_view entry(*e);
            if (!entry.starts_with(mark) && !entry.starts_with(parent)) env_.emplace_back(*e);
        }
        env_.push_back(mark + std::to_string(note_write_fd));
        if (const std::string& self = started_from(); !self.empty()) env_.push_back(parent + self);
        for (auto& a : args_)
            argv_.push_back(a.data());
        argv_.push_back(nullptr);
        for (auto& e : env_)
            envp_.push_back(e.data());
        envp_.push_back(nullptr);
        failed_ = "vantel: cannot start the screen program " + path_ + "\n";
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

// The note pipe's write end that a screen process started by exec inherited, or -1 when the mark
// names none: a number that is not an open pipe is not ours to write to.
int inherited_note_fd(const char* mark) {
    int fd = -1;
    const std::string_view text(mark);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (ec != std::errc() || end != text.data() + text.size() || fd <= STDERR_FILENO) return -1;
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
    fcntl(fd, F_SETFD, FD_CLOEXEC); // not for WebKit's processes
    return fd;
}

// Signals that end the program for good: passed on to the screen process.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
// What the parent waits for: the stop signals and the screen's end.
constexpr int kWaitedSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGCHLD};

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

const char* signal_name(int signum) {
    const char* abbrev = sigabbrev_np(signum);
    return abbrev ? abbrev : "?";
}

std::string ending_text(int status) {
    if (WIFSIGNALED(status))
        return std::string("by SIG") + signal_name(WTERMSIG(status)) + " (signal " +
               std::to_string(WTERMSIG(status)) + ")";
    return "with status " + std::to_string(WEXITSTATUS(status));
}

// The exit status that stands for the screen's ending in the parent.
int exit_status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// What a screen process said through its pipe since the last look.
struct Notes {
    Said said;
    bool alive = false;
};

Notes drain(int fd) {
    Notes notes;
    char bytes[256];
    for (;;) {
        const ssize_t n = read(fd, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return notes; // empty (EAGAIN), closed, or gone
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] == kStartFailureByte) notes.said.start_failure = true;
            if (bytes[i] == kNewBuildByte) notes.said.new_build = true;
            if (bytes[i] == kBeatByte) notes.alive = true;
        }
    }
}

struct Waited {
    int status = 0;
    int stop_signal = 0; // a stop signal that arrived meanwhile, or 0
    Said said;           // what the screen said through its pipe
};

void add(Said& to, const Said& more) {
    to.start_failure = to.start_failure || more.start_failure;
    to.new_build = to.new_build || more.new_build;
}

// Waits for `child` to end; stop signals that arrive meanwhile are passed on to it. With a pipe
// from the child (`notes_fd`), a child that has not beaten for the stall limit is ended; one that
// has not ended within the grace time after a stop signal is ended in any case.
Waited wait_for(pid_t child, const sigset_t& handled, int notes_fd, const Watch& watch) {
    using Clock = std::chrono::steady_clock;
    Waited w;
    auto alive_at = Clock::now();
    std::optional<Clock::time_point> stop_passed_at;
    bool ended_by_us = false;
    for (;;) {
        const pid_t r = waitpid(child, &w.status, WNOHANG);
        if (r == child) {
            if (notes_fd >= 0) add(w.said, drain(notes_fd).said);
            return w;
        }
        if (r < 0 && errno != EINTR) {
            // Someone else reaped it (cannot happen with SIGCHLD at its default): count it as an
            // exit, so that the parent does not wait for ever.
            log::record(log::Level::Warning, "supervisor",
                        std::string("cannot wait for the screen process: ") + std::strerror(errno));
            w.status = 0;
            return w;
        }
        const auto now = Clock::now();
        if (notes_fd >= 0) {
            const Notes notes = drain(notes_fd);
            add(w.said, notes.said);
            if (notes.alive) alive_at = now;
        }
        if (!ended_by_us && stop_passed_at && now - *stop_passed_at >= watch.stop_grace) {
            log::record(log::Level::Warning, "screen-stuck",
                        "the screen process has not ended " + seconds_text(watch.stop_grace) +
                            " after the stop signal; ending it");
            kill(child, SIGKILL);
            ended_by_us = true;
        } else if (!ended_by_us && !stop_passed_at && notes_fd >= 0 &&
                   now - alive_at >= watch.stall_limit) {
            log::record(log::Level::Warning, "screen-stuck",
                        "the screen process has not answered for " +
                            seconds_text(watch.stall_limit) + "; ending it");
            kill(child, SIGKILL);
            ended_by_us = true;
        }
        // Look again in a while even when no signal comes: the beats come through the pipe.
        const auto wake = std::chrono::duration_cast<std::chrono::nanoseconds>(
            (stop_passed_at ? watch.stop_grace : watch.stall_limit) / 4);
        const timespec ts{static_cast<time_t>(wake.count() / 1'000'000'000),
                          static_cast<long>(wake.count() % 1'000'000'000)};
        siginfo_t info;
        const int signum = sigtimedwait(&handled, &info, &ts);
        if (signum > 0 && signum != SIGCHLD) {
            w.stop_signal = signum;
            kill(child, signum);
            if (!stop_passed_at) stop_passed_at = Clock::now();
        }
    }
}

// Sleeps for `delay` unless a stop signal comes first; returns that signal, or 0.
int pause_for(std::chrono::milliseconds delay, const sigset_t& stops) {
    const auto deadline = std::chrono::steady_clock::now() + delay;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        const timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                          static_cast<long>(left.count() % 1'000'000'000)};
        const int signum = sigtimedwait(&stops, nullptr, &ts);
        if (signum > 0) return signum;
        if (errno != EINTR) return 0; // EAGAIN: the time is up
    }
}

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

Ending classify(int wait_status, Said said, bool stop_requested) {
    if (stop_requested) return Ending::Final;
    if (WIFEXITED(wait_status))
        return said.new_build && WEXITSTATUS(wait_status) == 0 ? Ending::NewBuild : Ending::Final;
    return said.start_failure ? Ending::StartFailure : Ending::Crash;
}

std::chrono::milliseconds RestartPolicy::on_crash(Clock::time_point now) {
    return crashes_.on_death(now);
}

std::optional<std::chrono::milliseconds> RestartPolicy::on_start_failure(Clock::time_point now) {
    while (!failures_.empty() && now - failures_.front() >= kWindow)
        failures_.pop_front();
    failures_.push_back(now);
    const int n = static_cast<int>(failures_.size());
    if (n >= kStartAttempts) return std::nullopt;
    return kFirstStartDelay * (1L << (n - 1));
}

std::vector<std::string> restart_args(std::vector<std::string> args) {
    const bool hidden = args.size() > 1 && std::find(args.begin() + 1, args.end(),
                                                     identity::kHiddenFlag) != args.end();
    if (!hidden) args.push_back(identity::kHiddenFlag);
    return args;
}

void note_start_failure() {
    if (note_fd < 0) return;
    [[maybe_unused]] const ssize_t n = write(note_fd, &kStartFailureByte, 1);
}

void note_new_build() {
    if (note_fd < 0) return;
    [[maybe_unused]] const ssize_t n = write(note_fd, &kNewBuildByte, 1);
}

void beat() {
    if (note_fd < 0) return;
    // The pipe does not block: a full one already holds beats enough.
    [[maybe_unused]] const ssize_t n = write(note_fd, &kBeatByte, 1);
}

bool adopt_parent() {
    const char* mark = std::getenv(kScreenMark);
    if (!mark) return false;
    note_fd = inherited_note_fd(mark);
    if (const char* parent = std::getenv(kParentProgramMark)) parent_file = parent;
    // Not for the screen's own children.
    unsetenv(kScreenMark);
    unsetenv(kParentProgramMark);
    return true;
}

bool supervised() {
    return note_fd >= 0;
}

const std::string& parent_program() {
    return parent_file;
}

std::string screen_program() {
    const std::string self = own_file();
    if (self.empty()) return "";
    GCharPtr dir(g_path_get_dirname(self.c_str()));
    for (const char* relative : {".", program_files::kScreenDirFromBin}) {
        GCharPtr path(
            g_build_filename(dir.get(), relative, program_files::kScreenProgram, nullptr));
        GCharPtr canonical(g_canonicalize_filename(path.get(), nullptr));
        if (g_file_test(canonical.get(), G_FILE_TEST_IS_EXECUTABLE) &&
            !g_file_test(canonical.get(), G_FILE_TEST_IS_DIR))
            return canonical.get();
    }
    return "";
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
    return run(args, screen);
}

int run(const std::vector<std::string>& args, const Launch& launch, const Watch& watch) {
    const std::string* program = std::get_if<std::string>(&launch);
    const Screen* screen = std::get_if<Screen>(&launch);
    // The parent takes its signals synchronously: stop signals and the child's end are blocked
    // here and waited for. SIGCHLD is given a handler (the routing below): an ignored one
    // inherited from whoever started us would reap the child before we could see how it ended.
    sigset_t stops, handled, before;
    sigemptyset(&stops);
    for (int s : kStopSignals)
        sigaddset(&stops, s);
    handled = stops;
    sigaddset(&handled, SIGCHLD);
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

    RestartPolicy policy;
    std::vector<std::string> child_args = args;
    for (;;) {
        int pipe_fds[2];
        // Non-blocking: reading it after the child's end must not wait for anyone.
        const bool piped = pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0;
        std::optional<ExecPlan> plan;
        if (program) plan.emplace(*program, child_args, piped ? pipe_fds[1] : -1);
        const pid_t child = fork();
        if (child == 0) {
            if (piped) {
                close(pipe_fds[0]);
                note_fd = pipe_fds[1];
            }
            as_given();
            if (!plan) return (*screen)(child_args);
            // The write end crosses the exec; it is closed on exec again over there.
            if (piped) fcntl(pipe_fds[1], F_SETFD, 0);
            plan->exec();
            say_from_child(plan->failure_text());
            _exit(127); // an exit, not a crash: not started again
        }
        if (piped) close(pipe_fds[1]);
        if (!g_get_prgname()) g_set_prgname(identity::kPackageName); // names our log lines
        if (child < 0) {
            log::record(log::Level::Warning, "supervisor",
                        std::string("cannot start the screen process (") + std::strerror(errno) +
                            "); running it unsupervised");
            if (piped) close(pipe_fds[0]);
            as_given();
            if (!plan) return (*screen)(child_args);
            const ExecPlan alone(*program, child_args, -1);
            alone.exec();
            log::record(log::Level::Warning, "supervisor",
                        "cannot start the screen program " + *program + ": " +
                            std::strerror(errno));
            return 127;
        }

        const Waited w = wait_for(child, handled, piped ? pipe_fds[0] : -1, watch);
        if (piped) close(pipe_fds[0]);
        const auto now = RestartPolicy::Clock::now();
        std::chrono::milliseconds delay{0};
        switch (classify(w.status, w.said, w.stop_signal != 0)) {
        case Ending::Final:
            if (w.stop_signal) return 0;
            return exit_status_of(w.status);
        case Ending::Crash:
            delay = policy.on_crash(now);
            log::record(log::Level::Warning, "screen-died",
                        "the screen process ended " + ending_text(w.status) +
                            "; starting it again in " + std::to_string(delay.count()) + " ms",
                        {{"VANTEL_RESTART_MS", std::to_string(delay.count())}});
            break;
        case Ending::StartFailure:
            if (const auto next = policy.on_start_failure(now)) {
                delay = *next;
                log::record(log::Level::Warning, "start-retry",
                            "the screen failed to start; trying again in " +
                                std::to_string(delay.count()) + " ms",
                            {{"VANTEL_RESTART_MS", std::to_string(delay.count())}});
                break;
            }
            log::record(log::Level::Warning, "start-given-up",
                        "the screen failed to start " +
                            std::to_string(RestartPolicy::kStartAttempts) +
                            " times within a minute; giving up");
            routed.restore();
            sigprocmask(SIG_SETMASK, &before, nullptr);
            std::abort();
        case Ending::NewBuild: {
            const int error =
                self.empty() ? ENOENT : exec_anew(self, args, routed, before, handled);
            delay = policy.on_crash(now);
            log::record(log::Level::Warning, "supervisor",
                        "cannot start the new build of the program " + self + ": " +
                            std::strerror(error) + "; starting the screen again in " +
                            std::to_string(delay.count()) + " ms",
                        {{"VANTEL_RESTART_MS", std::to_string(delay.count())}});
            break;
        }
        }
        if (const int signum = pause_for(delay, stops)) {
            log::record(log::Level::Note, "exit",
                        std::string("exit: ended by SIG") + signal_name(signum) +
                            " while waiting to start the screen again, status 0");
            return 0;
        }
        child_args = restart_args(std::move(child_args));
    }
}

} // namespace vantel::supervisor
