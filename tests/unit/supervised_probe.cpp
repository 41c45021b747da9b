// A program that is both a supervising parent, as the real one is, and its own screen program,
// for what only a screen process started from a program file shows. Its arguments: what the
// screen does, and a file to which each start of the screen appends a line (its arguments,
// whether the parent's mark was still in its environment, and the parent program it was told).
//   lock       the screen takes a lock that a thread of the parent holds for good, as a library's
//              thread may hold one at the moment of a fork: status 0 when it gets it, 3 when not
//   fail-once  the first screen says it failed to start and aborts; the next one ends with 5
//   new-build  the first screen says a new build is installed and exits with 0; the next one
//              ends with 5. Each start of the parent also appends a line: "parent" and its
//              arguments
#include "screen/supervised.hpp"
#include "supervisor/supervisor.hpp"

#include <climits>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::timed_mutex library_lock;

int starts_so_far(const std::string& file) {
    std::ifstream in(file);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        ++n;
    return n;
}

int screen(const std::vector<std::string>& args) {
    if (args.size() < 3) return 2;
    const std::string& mode = args[1];
    const std::string& file = args[2];
    {
        std::ofstream out(file, std::ios::app);
        for (const auto& a : args)
            out << a << ' ';
        out << (std::getenv("VANTEL_SCREEN_NOTE_FD") ? "marked" : "clean") << " parent "
            << vantel::supervisor::parent_program() << '\n';
    }
    if (mode == "lock") return library_lock.try_lock_for(std::chrono::seconds(2)) ? 0 : 3;
    if (mode == "fail-once") {
        if (starts_so_far(file) == 1) {
            vantel::supervisor::note_start_failure();
            std::abort();
        }
        return 5;
    }
    if (mode == "new-build") {
        if (starts_so_far(file) == 2) {
            vantel::supervisor::note_new_build();
            return 0;
        }
        return 5;
    }
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (vantel::supervisor::adopt_parent()) return screen(args);
    if (args.size() >= 3 && args[1] == "new-build") {
        std::ofstream out(args[2], std::ios::app);
        out << "parent";
        for (const auto& a : args)
            out << ' ' << a;
        out << " \n";
    }
    std::atomic<bool> held = false;
    std::thread([&held] {
        library_lock.lock();
        held = true;
        for (;;)
            pause();
    }).detach();
    while (!held)
        std::this_thread::yield();
    char self[PATH_MAX];
    if (!realpath("/proc/self/exe", self)) return 2;
    return vantel::supervisor::run(args, std::string(self));
}
