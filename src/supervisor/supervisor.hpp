// Keeps the screen running: the program that is started (by hand, at login) stays a small parent
// that runs the screen program in a child process and starts it again when it dies or stops
// answering. Some deaths cannot be caught inside the screen process at all (WebKit aborts it when
// a web process dies right after its launch), and a parent process works on every desktop that
// starts programs from an XDG autostart entry, with or without a service manager.
//
// The parent is a program file of its own with GLib only (no GTK, no WebKit: it costs next to
// nothing). Its child execs the screen program, which starts from a fresh image; a fork that went
// on running would hold copies of whatever locks other threads held at that moment.
#pragma once

#include "supervisor/supervisor_states.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantel::supervisor {

// The arguments of a screen started again: the hidden-start flag added, so that a paired screen
// comes back hidden in the tray and an unpaired one shows its pairing form.
std::vector<std::string> restart_args(std::vector<std::string> args);

// The write end of the pipe to the parent, as a screen run as a function gets it: `fd` is -1 when
// there is none; `restarted` when the parent started this screen again.
struct ScreenPipe {
    int fd = -1;
    bool restarted = false;
};

// A screen run as a function in the forked child. It takes the pipe as a screen program's main
// takes the one its environment names (`adopt_forked_pipe`, the screen's end of the pipe).
using Screen = std::function<int(const std::vector<std::string>&, ScreenPipe)>;

// How the child the parent forks becomes the screen process: a program file, which the child
// execs with the arguments and a mark in its environment (its main calls `adopt_parent` first);
// or a function, which the child runs itself (tests whose parent has no other threads).
using Launch = std::variant<std::string, Screen>;

// Runs the screen with `args` in a child process and starts it again after a crash, a stall or a
// failed start, as RestartPolicy says. In the parent, returns the exit status of the last screen
// process once it ends for good (0 after a stop signal, which the parent passes on to the child;
// 127 when the screen program cannot be run); after giving up on failed starts it aborts, as a
// failed start does. With a function, returns what it returns in the child. When no child can be
// made, this process becomes the screen, unsupervised.
int run(const std::vector<std::string>& args, const Launch& launch, const Watch& watch = {});

// The screen program beside this program's file (a build tree) or in the package's folder of
// private programs; empty when neither is there.
std::string screen_program();

// The started program's entry point: supervises the screen program.
int main(int argc, char** argv);

} // namespace vantel::supervisor
