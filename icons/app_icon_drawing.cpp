#include "app_icon_drawing.hpp"

#include <cmath>

namespace vantel::icon {
namespace {

constexpr double kInk[3] = {0.11, 0.15, 0.24}; // dark slate blue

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

} // namespace

void draw(cairo_t* cr) {
    // A filled square rather than cairo_paint, so a vector surface gets the background's size.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 0, 0, kDesignSize, kDesignSize);
    cairo_fill(cr);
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

} // namespace vantel::icon
