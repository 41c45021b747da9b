#include "desktop/threads/ui_queue.hpp"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace vantel::desktop {
namespace {

struct Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> pending;
    bool open = false;
    bool scheduled = false;
};

Queue& queue() {
    static Queue q;
    return q;
}

std::atomic<std::thread::id> ui_thread;

gboolean drain(gpointer) {
    Queue& q = queue();
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(q.mutex);
            if (q.pending.empty()) {
                q.scheduled = false;
                return G_SOURCE_REMOVE;
            }
            fn = std::move(q.pending.front());
            q.pending.pop_front();
        }
        fn();
    }
}

} // namespace

void ui_queue_init() {
    ui_thread = std::this_thread::get_id();
    std::lock_guard lock(queue().mutex);
    queue().open = true;
}

bool on_ui_thread() {
    return ui_thread.load() == std::this_thread::get_id();
}

void expect_ui_thread(std::source_location where) {
    if (!on_ui_thread())
        g_error("%s ran outside the UI thread (%s:%u)", where.function_name(), where.file_name(),
                static_cast<unsigned>(where.line()));
}

void ui_queue_close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(queue().mutex);
        queue().open = false;
        dropped.swap(queue().pending);
    }
    // Destroyed outside the lock: what a closure owns may post or take the lock on its way out.
}

bool post_to_ui(std::function<void()> fn) {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    if (!q.open) return false;
    q.pending.push_back(std::move(fn));
    if (!q.scheduled) {
        q.scheduled = true;
        // One drain source at a time keeps the posts in order. Always deferred, also when
        // posted from the UI thread itself.
        g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
    }
    return true;
}

} // namespace vantel::desktop
