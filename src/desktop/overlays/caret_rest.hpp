// The caret of a focused text field in a window's web view blinks, as in the desktop's own text
// fields, for the desktop's blink timeout (gtk-cursor-blink-timeout) after the last key press or
// click in that view, and then rests, shown, until the next one. WebKitGTK takes the desktop's
// blink time but not its timeout, so an untouched field would blink for ever, and every blink
// costs a paint of the whole engine and keeps its display clock ticking (bench/README.md).
#pragma once

#include "base/glib_ptr.hpp"
#include "base/signal.hpp"

#include <gtk/gtk.h>

#include <vector>

namespace vantel::desktop {

class CaretRest {
  public:
    // `view`: a web view inside `window`; both outlive this object.
    CaretRest(GtkWindow* window, GtkWidget* view);
    CaretRest(const CaretRest&) = delete;
    CaretRest& operator=(const CaretRest&) = delete;
    ~CaretRest();

  private:
    static gboolean on_input(GtkWidget*, GdkEvent*, CaretRest* self);
    void wake();
    void rest();
    void start_timer(guint ms, GSourceFunc fire);

    GtkWindow* window_;
    GtkWidget* view_;
    int blink_ms_;     // the desktop's blink time, restored on input
    guint timeout_ms_; // how long the caret blinks after the last input
    bool resting_ = false;
    AttachedSourcePtr timer_;
    std::vector<SignalConnection> connections_;
};

} // namespace vantel::desktop
