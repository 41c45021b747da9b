#include "desktop/overlays/caret_rest.hpp"

#include <climits>

namespace vantel::desktop {
namespace {

// The blink time while resting, about 12 days: the caret stays as it is for days.
constexpr int kRestBlinkMs = INT_MAX / 2;
// Between taking the focus from the view and giving it back, so that WebKit sees both and shows
// the caret again from the start of a (now long) blink.
constexpr guint kRefocusMs = 50;
// GTK's defaults, for a desktop setting out of range.
constexpr int kDefaultBlinkMs = 1200;
constexpr int kDefaultTimeoutS = 10;

int setting_int(const char* name, int fallback, int low, int high) {
    int v = fallback;
    g_object_get(gtk_settings_get_default(), name, &v, nullptr);
    return v >= low && v <= high ? v : fallback;
}

void set_blink_ms(int ms) {
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink-time", ms, nullptr);
}

} // namespace

CaretRest::CaretRest(GtkWindow* window, GtkWidget* view)
    : window_(window), view_(view),
      blink_ms_(setting_int("gtk-cursor-blink-time", kDefaultBlinkMs, 100, 10000)),
      timeout_ms_(
          static_cast<guint>(setting_int("gtk-cursor-blink-timeout", kDefaultTimeoutS, 1, 3600)) *
          1000) {
    for (const char* signal : {"key-press-event", "button-press-event"})
        connections_.push_back(connect(view_, signal, &CaretRest::on_input, this));
    wake();
}

CaretRest::~CaretRest() {
    timer_.reset();
    if (resting_) set_blink_ms(blink_ms_);
}

gboolean CaretRest::on_input(GtkWidget*, GdkEvent*, CaretRest* self) {
    self->wake();
    return FALSE; // the view handles the event as always
}

void CaretRest::start_timer(guint ms, GSourceFunc fire) {
    timer_.reset(g_timeout_source_new(ms));
    g_source_set_callback(timer_.get(), fire, this, nullptr);
    g_source_attach(timer_.get(), nullptr);
}

// Blinking again, at the desktop's pace from the next caret move on, until the timeout.
void CaretRest::wake() {
    if (resting_) {
        resting_ = false;
        set_blink_ms(blink_ms_);
    }
    start_timer(timeout_ms_, [](gpointer self) -> gboolean {
        static_cast<CaretRest*>(self)->rest();
        return G_SOURCE_REMOVE;
    });
}

// WebKit reads the blink time when it next toggles the caret, which may leave it hidden for the
// whole long blink: taking the focus from the view and giving it back a moment later shows the
// caret again, to stay.
void CaretRest::rest() {
    resting_ = true;
    set_blink_ms(kRestBlinkMs);
    if (!gtk_widget_has_focus(view_)) return; // no caret: it starts shown when the view is focused
    gtk_window_set_focus(window_, nullptr);
    start_timer(kRefocusMs, [](gpointer p) -> gboolean {
        auto* self = static_cast<CaretRest*>(p);
        if (gtk_window_get_focus(self->window_) == nullptr) gtk_widget_grab_focus(self->view_);
        return G_SOURCE_REMOVE;
    });
}

} // namespace vantel::desktop
