// The screen's end of the pipe to its supervising parent (src/base/beat_pipe.hpp): it says it is
// alive, that its start failed or that a new build is installed, and it notices when the parent
// is gone. The parent's end is src/supervisor/supervisor.hpp.
#pragma once

#include <string>
#include <vector>

namespace vantel::supervisor {

// In a screen program, first thing: takes the parent's mark out of the environment (so that the
// screen's own children do not inherit it) and keeps the pipe it names. Whether a parent started
// this process.
bool adopt_parent();

// Whether a supervising parent watches this screen process (and starts it again).
bool supervised();

// Whether this screen process is one its parent started again (after a crash, a stall, a failed
// start), not the first of the program's start.
bool restarted();

// Whether the supervising parent that started this screen process is gone (killed: the screen
// would go on unsupervised). Safe from any thread.
bool parent_gone();

// The pipe to the parent, in a supervised screen process (-1 otherwise): it reports an error
// (G_IO_ERR) once the parent is gone.
int parent_pipe();

// In a screen process whose parent is gone, at its very end: runs the parent's program file in
// this process, so that it supervises a new screen; `shown` when a launch asked to see the main
// window meanwhile, else the new screen starts hidden. Only the program file that stands beside
// (or above) this screen program is run. Returns only on failure, with its reason.
std::string rejoin_parent(const std::vector<std::string>& args, bool shown);

// The file of the program that started this screen process, or empty when none did.
const std::string& parent_program();

// Called by a screen process that fails to start, just before it aborts. Async-signal-safe;
// does nothing in a process that has no supervising parent.
void note_start_failure();

// Called by a screen process that ends because a new build of the program is installed, just
// before it exits with status 0: its parent then runs the program file anew (the new build's
// parent, which starts the new screen program, hidden) instead of ending with it or starting the
// old screen program again. Async-signal-safe; does nothing in a process that has no supervising
// parent.
void note_new_build();

// Called by a screen process every Watch::beat_interval from its main loop. Async-signal-safe;
// does nothing in a process that has no supervising parent.
void beat();

// In a child the parent forked to run the screen itself (a function, in tests): takes the pipe's
// write end `fd` as an adopted screen would.
void adopt_forked_pipe(int fd, bool restarted);

} // namespace vantel::supervisor
