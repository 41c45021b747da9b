// The window and tray icon: the application icon's drawing (icons/app_icon_drawing.cpp) at its
// own size, the same drawing the installed icon files are made from at build time.
#include "desktop/tray.hpp"

#include "app_icon_drawing.hpp"
#include "base/glib_ptr.hpp"

#include <gdk/gdk.h>

namespace vantel::desktop {
namespace {

GdkPixbuf* render(int size) {
    icon::SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
    {
        icon::ContextPtr cr(cairo_create(surface.get()));
        const double scale = static_cast<double>(size) / icon::kDesignSize;
        cairo_scale(cr.get(), scale, scale);
        icon::draw(cr.get());
    }
    cairo_surface_flush(surface.get());
    return gdk_pixbuf_get_from_surface(surface.get(), 0, 0, size, size);
}

} // namespace

GdkPixbuf* app_icon() {
    static const GRef<GdkPixbuf> icon = GRef<GdkPixbuf>::adopt(render(icon::kDesignSize));
    return icon.get();
}

const std::vector<GdkPixbuf*>& app_icons() {
    static const auto owned = [] {
        std::vector<GRef<GdkPixbuf>> made;
        for (int size : kAppIconSizes)
            made.push_back(size == icon::kDesignSize ? GRef<GdkPixbuf>::share(app_icon())
                                                     : GRef<GdkPixbuf>::adopt(render(size)));
        return made;
    }();
    static const auto icons = [] {
        std::vector<GdkPixbuf*> list;
        for (const auto& p : owned)
            if (p) list.push_back(p.get());
        return list;
    }();
    return icons;
}

} // namespace vantel::desktop
