// A program with the real one's entry point and a screen of its own, for what only a screen
// process started from the program's file shows. Its arguments: what the screen does, and a file
// to which each start of the screen appends a line (its arguments, and whether the start mark was
// still in its environment).
//   lock       the screen takes a lock that a thread of the parent holds for good, as a library's
//              thread may hold one at the moment of a fork: status 0 when it gets it, 3 when not
//   fail-once  the first screen says it failed to start and aborts; the next one ends with 5
#include "supervisor.hpp"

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
        out << (vantel::supervisor::started_as_screen() ? "marked" : "clean") << '\n';
    }
    if (mode == "lock") return library_lock.try_lock_for(std::chrono::seconds(2)) ? 0 : 3;
    if (mode == "fail-once") {
        if (starts_so_far(file) == 1) {
            vantel::supervisor::note_start_failure();
            std::abort();
        }
        return 5;
    }
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (!vantel::supervisor::started_as_screen()) {
        std::atomic<bool> held = false;
        std::thread([&held] {
            library_lock.lock();
            held = true;
            for (;;)
                pause();
        }).detach();
        while (!held)
            std::this_thread::yield();
    }
    return vantel::supervisor::main(argc, argv, screen);
}
