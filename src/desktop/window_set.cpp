/*
 * Lookups and appends take the same mutex, so a search never walks the list while an append
 * changes it.
 */
#include "desktop/window_set.hpp"

namespace vantel::desktop {

GtkWindow* WindowSet::find(std::string_view label) const {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_)
        if (w.label == label) return w.window;
    return nullptr;
}

void WindowSet::add(AppWindow w) {
    std::lock_guard lock(mutex_);
    windows_.push_back(std::move(w));
}

} // namespace vantel::desktop
