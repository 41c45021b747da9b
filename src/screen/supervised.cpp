#include "screen/supervised.hpp"

#include "base/beat_pipe.hpp"
#include "base/identity.hpp"

#include <glib.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vantel::supervisor {
namespace {

using namespace beat_pipe;

// The write end of the pipe to the parent, in a supervised screen process.
int note_fd = -1;
bool restarted_screen = false;
// In a screen process: the file of the program that started it, or empty.
std::string parent_file;
// In a supervised screen process: the parent's process id when the screen started.
pid_t parent_pid = 0;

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

} // namespace

void adopt_forked_pipe(int fd, bool restarted) {
    note_fd = fd;
    parent_pid = getppid();
    restarted_screen = restarted;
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
    parent_pid = getppid();
    if (const char* parent = std::getenv(kParentProgramMark)) parent_file = parent;
    restarted_screen = std::getenv(kRestartedMark) != nullptr;
    unsetenv(kRestartedMark);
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

bool restarted() {
    return restarted_screen;
}

bool parent_gone() {
    if (note_fd < 0) return false;
    if (getppid() != parent_pid) return true;
    pollfd p{note_fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

int parent_pipe() {
    return note_fd;
}

std::string rejoin_parent(const std::vector<std::string>& args, bool shown) {
    // The file the parent named must be this program's own parent: the one whose screen program
    // this process is.
    std::string self = own_file();
    if (self.ends_with(" (deleted)")) self.resize(self.size() - std::strlen(" (deleted)"));
    if (parent_file.empty() || !g_path_is_absolute(parent_file.c_str()) || self.empty() ||
        screen_program_beside(parent_file) != self)
        return "the parent's program file is unknown or not this screen program's";
    std::vector<std::string> again;
    for (const auto& a : args)
        if (!shown || &a == &args.front() || a != identity::kHiddenFlag) again.push_back(a);
    if (!shown && std::find(again.begin() + 1, again.end(), identity::kHiddenFlag) == again.end())
        again.push_back(identity::kHiddenFlag);
    std::vector<char*> argv;
    for (auto& a : again)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // As a program started afresh: no signal blocked, none ignored (GLib ignores SIGPIPE).
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < SIGRTMIN; ++s) {
        struct sigaction now = {};
        if (s != SIGKILL && s != SIGSTOP && sigaction(s, nullptr, &now) == 0 &&
            !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN)
            std::signal(s, SIG_DFL);
    }
    if (note_fd >= 0) close(note_fd);
    note_fd = -1;
    execv(parent_file.c_str(), argv.data());
    return std::strerror(errno);
}

} // namespace vantel::supervisor
