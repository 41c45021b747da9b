#include "desktop/window_set.hpp"

namespace vantel::desktop {

GtkWindow* WindowSet::find(std::string_view label) const {
    for (const auto& w : windows_)
        if (w.label == label) return w.window;
    return nullptr;
}

} // namespace vantel::desktop
