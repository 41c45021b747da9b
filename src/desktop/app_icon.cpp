// The window and tray icon: the application icon's drawing (icons/app_icon_drawing.cpp) at its
// own size, the same drawing the installed icon files are made from at build time.
#include "desktop/tray.hpp"

#include "app_icon_drawing.hpp"
#include "base/glib_ptr.hpp"

#include <gdk/gdk.h>

namespace vantel::desktop {
namespace {

GdkPixbuf* render() {
    constexpr int size = icon::kDesignSize;
    icon::SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
    {
        icon::ContextPtr cr(cairo_create(surface.get()));
        icon::draw(cr.get());
    }
    cairo_surface_flush(surface.get());
    return gdk_pixbuf_get_from_surface(surface.get(), 0, 0, size, size);
}

} // namespace

GdkPixbuf* app_icon() {
    static const GRef<GdkPixbuf> icon = GRef<GdkPixbuf>::adopt(render());
    return icon.get();
}

} // namespace vantel::desktop
