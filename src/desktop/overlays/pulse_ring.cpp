/*
 * Draws the pulse on a transparent area laid over the web view. show and stop set or clear the
 * spot, the map and window-state signals report visibility, and all of them end in step, which
 * works out the ring, passes it to put and sets the timer for the next step. put marks the changed
 * regions for redrawing, and on_draw paints just what drawn_ holds. Without a spot, or off screen,
 * no timer runs.
 */
#include "desktop/overlays/pulse_ring.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vantel::desktop {
namespace {

// Around the ring's edge, for its antialiasing.
constexpr double kEdgePx = 2;

} // namespace

// The view must not have a parent yet: it becomes the overlay's main child, and the overlay takes
// the window's single child place. The view is not shown here; that is left to the caller.
PulseRing::PulseRing(GtkWindow* window, WebKitWebView* view)
    : window_(window), view_(view), area_(gtk_drawing_area_new()) {
    // No input window of its own: with one, clicks over the ring would stop there instead of
    // reaching the view (the overlay's pass-through covers only the window it makes for it).
    gtk_widget_set_has_window(area_, FALSE);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), area_);
    // Clicks, the pointer and the keys go to the view below.
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), area_, TRUE);
    gtk_widget_set_can_focus(area_, FALSE);
    gtk_widget_set_halign(area_, GTK_ALIGN_FILL);
    gtk_widget_set_valign(area_, GTK_ALIGN_FILL);
    gtk_container_add(GTK_CONTAINER(window), overlay);
    gtk_widget_show(area_);
    gtk_widget_show(overlay);

    connections_.push_back(connect(area_, "draw", &PulseRing::on_draw, this));
    connections_.push_back(connect(area_, "map", &PulseRing::on_map_changed, this));
    connections_.push_back(connect(area_, "unmap", &PulseRing::on_map_changed, this));
    connections_.push_back(
        connect(GTK_WIDGET(window), "window-state-event", &PulseRing::on_window_state, this));
}

PulseRing::~PulseRing() {
    // The timer and the handlers hold a plain pointer to this object, so both go before its
    // members do.
    timer_.reset();
    connections_.clear();
}

Result<void> PulseRing::show(double x, double y, std::uint32_t rgb, std::optional<PageSize> page) {
    // The view's size in CSS pixels; before its first allocation there is nothing to judge by.
    const double z = scale(page);
    const double width = gtk_widget_get_allocated_width(GTK_WIDGET(view_)) / z;
    const double height = gtk_widget_get_allocated_height(GTK_WIDGET(view_)) / z;
    // One CSS pixel of tolerance allows for rounding: a view 1000 px wide at scale 1.25 has 800
    // CSS pixels, so x = 801 passes and 802 is refused. A refusal leaves the previous spot in
    // place.
    if (width > 1 && height > 1 && (x > width + 1 || y > height + 1))
        return failure("the dot's centre is outside the window");
    spot_ = Spot{x, y, rgb & 0xffffffu, page};
    step();
    return {};
}

void PulseRing::stop() {
    spot_.reset();
    step();
}

double PulseRing::zoom() const {
    const double z = webkit_web_view_get_zoom_level(view_);
    // show divides by this value, so a zoom that is not finite or is out of range counts as 1.
    return std::isfinite(z) && z >= 0.1 && z <= 10 ? z : 1.0;
}

double PulseRing::scale(const std::optional<PageSize>& page) const {
    if (page) {
        // The longer side: its whole CSS pixels round the scale least.
        const bool tall = page->height >= page->width;
        const double css = tall ? page->height : page->width;
        const double px = tall ? gtk_widget_get_allocated_height(GTK_WIDGET(view_))
                               : gtk_widget_get_allocated_width(GTK_WIDGET(view_));
        const double s = px / css;
        // An unallocated view or a page size of zero gives no usable ratio, and the zoom level
        // stands in.
        if (px > 1 && css >= 1 && std::isfinite(s) && s >= 0.1 && s <= 10) return s;
    }
    return zoom();
}

bool PulseRing::on_screen() const {
    // Both are asked because a minimised window can leave its widgets mapped.
    return window_shown_ && gtk_widget_get_mapped(area_);
}

void PulseRing::step() {
    // Callers may come at any moment, so the pending timer is dropped first; two chains of steps
    // never run side by side.
    timer_.reset();
    if (!spot_ || !on_screen()) {
        put(std::nullopt);
        // running_ limits the log to one line for each change between drawing and resting.
        if (running_) {
            running_ = false;
            log::record(log::Level::Debug, "pulse",
                        spot_ ? "pulse ring: resting (the window is not on screen)"
                              : "pulse ring: resting (no pulse on the page)");
        }
        return;
    }
    if (!running_) {
        running_ = true;
        log::record(log::Level::Debug, "pulse", "pulse ring: drawn over the main view");
    }
    // Each step reads the clock anew, so a late timer makes the ring skip ahead instead of slowing
    // the pulse.
    const std::int64_t now_ms = g_get_real_time() / 1000;
    const double z = scale(spot_->page);
    if (auto ring = pulse::ring_at(now_ms))
        put(Drawn{spot_->x * z, spot_->y * z, ring->radius * z, ring->alpha, spot_->rgb});
    else
        put(std::nullopt);
    const auto wait = std::clamp<std::int64_t>(pulse::next_step_after(now_ms), pulse::kStepMs,
                                               2 * pulse::kCycleMs);
    timer_ = add_timeout<&PulseRing::on_step>(std::chrono::milliseconds(wait), this);
}

gboolean PulseRing::on_step(PulseRing* self) {
    (void)self->timer_.release(); // this source ends here; step() may set the next one
    self->step();
    return G_SOURCE_REMOVE;
}

// The old region is redrawn to wipe the previous ring, the new one to show the next. drawn_ is
// updated even while the area is unmapped, so that it is current when the area is painted again.
void PulseRing::put(const std::optional<Drawn>& next) {
    if (next == drawn_) return;
    if (drawn_) invalidate(*drawn_);
    if (next) invalidate(*next);
    drawn_ = next;
}

void PulseRing::invalidate(const Drawn& d) {
    if (!gtk_widget_get_mapped(area_)) return;
    const double r = d.radius + kEdgePx;
    // Rounded outwards to whole pixels: a centre of 100.5 and a radius of 4 give r = 6 and span 94
    // to 107, 13 pixels.
    const int x0 = static_cast<int>(std::floor(d.cx - r));
    const int y0 = static_cast<int>(std::floor(d.cy - r));
    const int x1 = static_cast<int>(std::ceil(d.cx + r));
    const int y1 = static_cast<int>(std::ceil(d.cy + r));
    gtk_widget_queue_draw_area(area_, x0, y0, x1 - x0, y1 - y0);
}

gboolean PulseRing::on_draw(GtkWidget*, cairo_t* cr, PulseRing* self) {
    if (const auto& d = self->drawn_) {
        // The colour is packed as 0xRRGGBB: 0x3366ff gives 0.2, 0.4 and 1.0.
        cairo_set_source_rgba(cr, ((d->rgb >> 16) & 0xff) / 255.0, ((d->rgb >> 8) & 0xff) / 255.0,
                              (d->rgb & 0xff) / 255.0, d->alpha);
        cairo_arc(cr, d->cx, d->cy, d->radius, 0, 2 * G_PI);
        cairo_fill(cr);
    }
    return FALSE;
}

// GTK runs the widget's own map and unmap code before this handler, so on_screen already sees the
// new state.
void PulseRing::on_map_changed(GtkWidget*, PulseRing* self) {
    self->step();
}

gboolean PulseRing::on_window_state(GtkWidget*, GdkEventWindowState* event, PulseRing* self) {
    const bool shown =
        (event->new_window_state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) == 0;
    // Focus, maximising and other state changes arrive here too and must not restart the step.
    if (shown != self->window_shown_) {
        self->window_shown_ = shown;
        self->step();
    }
    return FALSE;
}

} // namespace vantel::desktop
