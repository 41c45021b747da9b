// The application icon as a cairo drawing: the one source of the window and tray icon
// (src/desktop/app_icon.cpp) and of the installed icon files (icons/make_icons.cpp, run at
// build time).
#pragma once

#include <cairo.h>

#include <memory>

namespace vantel::icon {

// The drawing's own size: at this size it is pixel-exact; scale the context for any other.
inline constexpr int kDesignSize = 32;

// Paints the whole kDesignSize × kDesignSize square at the origin of `cr`'s user space.
void draw(cairo_t* cr);

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using ContextPtr = std::unique_ptr<cairo_t, ContextDeleter>;

} // namespace vantel::icon
