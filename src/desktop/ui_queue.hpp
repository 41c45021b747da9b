// Work posted from any thread to the GTK main loop, carried out there in the order posted.
#pragma once

#include <functional>

namespace vantel::desktop {

// Posts `fn` to the UI main loop. Returns false when the loop no longer runs (the program is
// ending); then `fn` is not run. Never waits for `fn` to run.
bool post_to_ui(std::function<void()> fn);

// Opens the queue; called once at start, before anything posts. Posted work runs from the
// default main context, so on the thread that runs the GTK main loop.
void ui_queue_init();
// Called when the main loop is about to end: later posts fail.
void ui_queue_close();

} // namespace vantel::desktop
