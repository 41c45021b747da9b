// The application icon as a cairo drawing: the one source of the window and tray icon
// (src/desktop/app_icon.cpp) and of the installed icon files (icons/make_icons.cpp, run at
// build time).
#pragma once

#include "base/handle.hpp"

#include <cairo.h>

namespace vantel::icon {

// The drawing's own size: at this size it is pixel-exact; scale the context for any other.
inline constexpr int kDesignSize = 32;

// Paints the whole kDesignSize × kDesignSize square at the origin of `cr`'s user space.
void draw(cairo_t* cr);

using SurfacePtr = Handle<cairo_surface_t, cairo_surface_destroy>;
using ContextPtr = Handle<cairo_t, cairo_destroy>;

} // namespace vantel::icon
