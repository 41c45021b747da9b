// Work posted from any thread to the GTK main loop, carried out there in the order posted; the
// UI thread that loop runs on, checked where only it may act.
#pragma once

#include <functional>
#include <source_location>

namespace vantel::desktop {

// Posts `fn` to the UI main loop. Returns false when the loop no longer runs (the program is
// ending); then `fn` is not run. Never waits for `fn` to run.
bool post_to_ui(std::function<void()> fn);

// Opens the queue and records the calling thread as the UI thread: called once at start, on the
// thread that will run the GTK main loop, before anything posts. Posted work runs from the
// default main context, so on that thread.
void ui_queue_init();
// Called when the main loop is about to end: later posts fail.
void ui_queue_close();

// True on the thread recorded by ui_queue_init.
bool on_ui_thread();
// Ends the program with a message naming the caller when called on any other thread (or before
// ui_queue_init): GTK, WebKit and JavaScriptCore objects are only touched on the UI thread.
void expect_ui_thread(std::source_location where = std::source_location::current());

// Deleter for objects that must die on the UI thread, whoever drops them last: deletes at once
// there, else posts the deletion. Once the loop has ended the object is let go undestroyed
// rather than destroyed on the wrong thread.
struct DeleteOnUiThread {
    template <typename T> void operator()(T* p) const {
        if (on_ui_thread()) {
            delete p;
            return;
        }
        post_to_ui([p] { delete p; });
    }
};

} // namespace vantel::desktop
