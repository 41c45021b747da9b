// The application icon, drawn with cairo. icons/app-icon.png is generated from this code
// (icons/make_icon.sh), so this drawing is the one source of both.
#include "desktop/tray.hpp"

#include "glib_ptr.hpp"

#include <cairo.h>
#include <gdk/gdk.h>

#include <cmath>
#include <memory>

namespace vantel::desktop {
namespace {

constexpr int kSize = 32;
constexpr double kInk[3] = {0.11, 0.15, 0.24}; // dark slate blue

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

double rad(double degrees) {
    return degrees * M_PI / 180.0;
}

// Four-pointed spark centred on (x, y): long points up/down/left/right, pinched waist.
void spark(cairo_t* cr, double x, double y, double r) {
    const double waist = r * 0.28;
    cairo_move_to(cr, x, y - r);
    cairo_line_to(cr, x + waist, y - waist);
    cairo_line_to(cr, x + r, y);
    cairo_line_to(cr, x + waist, y + waist);
    cairo_line_to(cr, x, y + r);
    cairo_line_to(cr, x - waist, y + waist);
    cairo_line_to(cr, x - r, y);
    cairo_line_to(cr, x - waist, y - waist);
    cairo_close_path(cr);
    cairo_fill(cr);
}

void draw(cairo_t* cr) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, kInk[0], kInk[1], kInk[2]);

    // The ring, open on its right side between -40° and +40° (cairo angles grow clockwise).
    const double cx = 15, cy = 17, r = 11;
    cairo_set_line_width(cr, 2.2);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, r, rad(40), rad(320));
    cairo_stroke(cr);

    // Spark just beyond the upper end of the opening.
    spark(cr, cx + (r + 4.5) * std::cos(rad(-48)), cy + (r + 4.5) * std::sin(rad(-48)), 3.6);

    // Check mark; its long stroke runs up into the opening.
    cairo_set_line_width(cr, 2.6);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, 9, 16.5);
    cairo_line_to(cr, 13, 20.5);
    cairo_line_to(cr, cx + r * std::cos(rad(-18)), cy + r * std::sin(rad(-18)));
    cairo_stroke(cr);
}

GdkPixbuf* render() {
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize));
    {
        std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
        draw(cr.get());
    }
    cairo_surface_flush(surface.get());
    return gdk_pixbuf_get_from_surface(surface.get(), 0, 0, kSize, kSize);
}

} // namespace

GdkPixbuf* app_icon() {
    static const GRef<GdkPixbuf> icon = GRef<GdkPixbuf>::adopt(render());
    return icon.get();
}

} // namespace vantel::desktop
