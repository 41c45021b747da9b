// The status dot's pulse drawn by the program, over the main window's web view, so that the web
// process paints nothing for it: every WebKit paint is a round trip between its processes and
// the X server whatever its few pixels (bench/README.md, "Where the cost goes"), where a small
// cairo drawing in this process costs a fraction of that. The page says where its dot is and in
// which colour, or that no pulse should be seen (the `pulso` command); the ring follows the
// curve of pulse.hpp in steps, only while the window is on screen, and nothing runs otherwise.
#pragma once

#include "base/glib_ptr.hpp"
#include "base/result.hpp"
#include "base/signal.hpp"
#include "desktop/overlays/pulse.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace vantel::desktop {

class PulseRing {
  public:
    // Puts `view` into `window` under a transparent drawing area that takes no input. Both are
    // GTK's and outlive this object (the window is never destroyed while the program runs).
    PulseRing(GtkWindow* window, WebKitWebView* view);
    PulseRing(const PulseRing&) = delete;
    PulseRing& operator=(const PulseRing&) = delete;
    ~PulseRing();

    // The view's size as the page sees it, in its CSS pixels.
    struct PageSize {
        double width, height;
    };
    // The ring around (x, y), in CSS pixels of the view, in the colour 0xRRGGBB, from the
    // current moment of the cycle on. Refused for a centre outside the view. `page` gives the
    // scale the page is drawn at: the desktop's text scale enlarges its CSS pixels beyond the
    // view's zoom level, which knows nothing of it. Without it, the zoom level.
    Result<void> show(double x, double y, std::uint32_t rgb,
                      std::optional<PageSize> page = std::nullopt);
    // No ring until the next show(); cleared at once.
    void stop();

    // What is on screen now, in the area's pixels; for the tests.
    struct Drawn {
        double cx, cy, radius, alpha;
        std::uint32_t rgb;
        bool operator==(const Drawn&) const = default;
    };
    const std::optional<Drawn>& drawn() const { return drawn_; }
    // Whether a next step is scheduled; for the tests.
    bool ticking() const { return static_cast<bool>(timer_); }

  private:
    struct Spot {
        double x, y; // CSS px
        std::uint32_t rgb;
        std::optional<PageSize> page;
    };
    static gboolean on_draw(GtkWidget*, cairo_t* cr, PulseRing* self);
    static void on_map_changed(GtkWidget*, PulseRing* self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, PulseRing* self);
    static gboolean on_step(PulseRing* self);
    // Draws the ring as it is now and schedules the next step, or clears it and schedules
    // nothing when no ring should be seen.
    void step();
    void put(const std::optional<Drawn>& next);
    void invalidate(const Drawn& d);
    bool on_screen() const;
    double zoom() const;
    // The view's pixels per CSS pixel of the page: from the page's own size when it said it,
    // else the zoom level.
    double scale(const std::optional<PageSize>& page) const;

    GtkWindow* window_;
    WebKitWebView* view_;
    GtkWidget* area_;
    bool window_shown_ = true; // neither iconified nor withdrawn
    bool running_ = false;     // steps are scheduled; said in the debug log when it changes
    std::optional<Spot> spot_;
    std::optional<Drawn> drawn_;
    SourceId timer_;
    std::vector<SignalConnection> connections_;
};

} // namespace vantel::desktop
