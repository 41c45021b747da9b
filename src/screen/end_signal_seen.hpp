// Remembers, from inside the signal handler itself, that a stop signal has come.
//
// GLib's signal sources run on the main loop, a moment after the signal. When a logout or the
// supervising parent stops the whole process group, the web process gets the same signal and
// its death can reach the loop first; without this it would be taken for a crash and a new web
// process started while the program ends.
#pragma once

#include <span>

namespace vantel::end_signal_seen {

// Chains a handler in front of the one already installed for each of `signals` (GLib's, from
// g_unix_signal_add): it notes the signal, then hands it on unchanged. Call it once, after the
// GLib sources are added, from the main thread.
void note_after_glib(std::span<const int> signals);

// Whether one of the noted signals has come. Safe from any thread.
bool received();

} // namespace vantel::end_signal_seen
