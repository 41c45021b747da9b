#include "desktop/window_ops.hpp"

#include "base/glib_ptr.hpp"
#include "base/identity.hpp"
#include "base/log.hpp"
#include "base/signal.hpp"
#include "desktop/screen_wake.hpp"
#include "desktop/threads/ui_queue.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <atomic>
#include <memory>
#include <string_view>

namespace vantel::desktop {
namespace {

constexpr std::string_view kMain = identity::kMainLabel;
constexpr const char* kLoopGone = "the event loop is no longer running";
constexpr const char* kNoMain = "No existe la ventana principal";
// The connection of a pending "centre once the window manager has framed it", kept as the
// window's data: dropping the data disconnects it.
constexpr const char* kCentreOnMapKey = "vantel-centre-on-map";

std::atomic<ScreenWake*> g_screen_wake{nullptr};

// Whether the page's last window command was mostrar_popup (a code, or its clock-in, on
// screen) rather than ocultar_popup. UI thread only.
bool g_code_mode = false;

// Posts a step of code mode (ScreenWake's code_shown or code_hidden) to the UI loop.
void post_code_mode(void (ScreenWake::*step)()) {
    post_to_ui([step] {
        g_code_mode = step == &ScreenWake::code_shown;
        if (ScreenWake* wake = g_screen_wake.load()) (wake->*step)();
    });
}

// Posts one window operation. The window is looked up again when the operation runs; a window
// that is gone by then is skipped.
bool post_op(const WindowSet& windows, void (*op)(GtkWindow*)) {
    const WindowSet* set = &windows;
    return post_to_ui([set, op] {
        expect_ui_thread();
        if (GtkWindow* w = set->find(kMain)) op(w);
    });
}

void op_show(GtkWindow* w) {
    gtk_widget_show(GTK_WIDGET(w));
}
void op_hide(GtkWindow* w);
void op_unminimize(GtkWindow* w) {
    gtk_window_deiconify(w);
}
// Whether we asked for keep-above last: GTK offers no getter, and the window manager's state
// lags behind (or is missing without one).
constexpr const char* kKeptAboveKey = "vantel-kept-above";
void op_keep_above_off(GtkWindow* w) {
    gtk_window_set_keep_above(w, FALSE);
    g_object_set_data(G_OBJECT(w), kKeptAboveKey, nullptr);
}
void op_keep_above_on(GtkWindow* w) {
    gtk_window_set_keep_above(w, TRUE);
    g_object_set_data(G_OBJECT(w), kKeptAboveKey, GINT_TO_POINTER(1));
}
void op_all_workspaces(GtkWindow* w) {
    gtk_window_stick(w);
}

Rect to_rect(const GdkRectangle& r) {
    return {r.x, r.y, r.width, r.height};
}

void cancel_centre_on_map(GtkWindow* w) {
    g_object_set_data(G_OBJECT(w), kCentreOnMapKey, nullptr);
}

// True when the window manager has not framed the window yet, so its frame size is unknown:
// the manager announces _NET_FRAME_EXTENTS but the window does not carry it, or carries only
// zeros (openbox leaves zeros on a window it has let go, e.g. one hidden and shown again).
bool frame_pending(GdkWindow* gw) {
#ifdef GDK_WINDOWING_X11
    if (!GDK_IS_X11_WINDOW(gw)) return false;
    GdkScreen* screen = gdk_window_get_screen(gw);
    GdkAtom extents = gdk_atom_intern_static_string("_NET_FRAME_EXTENTS");
    if (!gdk_x11_screen_supports_net_wm_hint(screen, extents)) return false;
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    // The length is in bytes, read in 4-byte units: the four 32-bit borders.
    const bool present =
        gdk_property_get(gw, extents, GDK_NONE, 0, 4 * 4, FALSE, &type, &format, &length, &data) &&
        type != GDK_NONE;
    Handle<guchar, g_free> owned(data);
    if (!present || format != 32) return true;
    // 32-bit items come back as longs.
    const auto* values = reinterpret_cast<const long*>(data);
    const auto count = static_cast<std::size_t>(length) / sizeof(long);
    return !frame_extents_known({values, count});
#else
    (void)gw;
    return false;
#endif
}

void move_to_centre(GtkWindow* w) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    if (!gw) return;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gw, &frame);

    GdkDisplay* display = gdk_window_get_display(gw);
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int n = gdk_display_get_n_monitors(display);
    std::vector<Rect> geometries;
    int primary_index = n > 0 ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle g{};
        gdk_monitor_get_geometry(m, &g);
        geometries.push_back(to_rect(g));
        if (m == primary) primary_index = i;
    }
    const int index = monitor_holding(to_rect(frame), geometries, primary_index);
    if (index < 0) return; // no monitor at all: nothing moves
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, index), &area);
    const Point p = centred_origin(to_rect(area), frame.width, frame.height);
    gtk_window_move(w, p.x, p.y); // places the frame's top-left corner
}

gboolean centre_after_map(GtkWindow* w, GdkEvent*, GtkWindow*) {
    cancel_centre_on_map(w);
    move_to_centre(w);
    return FALSE;
}

void op_centre(GtkWindow* w) {
    cancel_centre_on_map(w);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    if (!gw) return;
    // When the frame is not known yet, centre again by the real frame once the window is
    // mapped (checked first: the manager may frame the window at any moment). The move now is
    // a best guess, so the window manager maps it near its place.
    if (frame_pending(gw)) {
        auto* pending = new SignalConnection(connect(w, "map-event", &centre_after_map, w));
        g_object_set_data_full(G_OBJECT(w), kCentreOnMapKey, pending,
                               [](gpointer p) { delete static_cast<SignalConnection*>(p); });
    }
    move_to_centre(w);
}

void op_hide(GtkWindow* w) {
    cancel_centre_on_map(w);
    gtk_widget_hide(GTK_WIDGET(w));
}

// Presents the window with a real timestamp, so that focus-stealing prevention lets it through;
// dropped while the window is hidden or minimised.
void op_focus(GtkWindow* w) {
    if (!gtk_widget_get_visible(GTK_WIDGET(w))) return;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    if (!gw || (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED)) return;
    guint32 timestamp = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_X11
    if (timestamp == GDK_CURRENT_TIME && GDK_IS_X11_WINDOW(gw))
        timestamp = gdk_x11_get_server_time(gw);
#endif
    gtk_window_present_with_time(w, timestamp);
}

// The page sends window commands as often as it likes: their lines are limited as its own
// records are, a burst of 20, then one every 3 s. UI thread only.
log::RateLimit& command_records() {
    static log::RateLimit limit{20, 3 * G_USEC_PER_SEC};
    return limit;
}

// After a command's operations: one log line with the state they left `main` in.
void post_state_record(const WindowSet& windows, const char* command) {
    const WindowSet* set = &windows;
    post_to_ui([set, command] {
        expect_ui_thread();
        GtkWindow* w = set->find(kMain);
        if (!w) return;
        if (!log::admit(command_records(), g_get_monotonic_time(), "window commands",
                        "window-dropped"))
            return;
        const bool shown = gtk_widget_get_visible(GTK_WIDGET(w));
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
        const bool minimised = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
        const std::string state = !shown          ? "hidden"
                                  : minimised     ? "minimised"
                                  : kept_above(w) ? "shown above"
                                                  : "shown";
        log::record(log::Level::Note, "window", std::string(command) + ": main " + state,
                    {{"VANTEL_COMMAND", command}, {"VANTEL_WINDOW_STATE", state}});
    });
}

} // namespace

bool frame_extents_known(std::span<const long> extents) {
    return extents.size() == 4 &&
           std::any_of(extents.begin(), extents.end(), [](long border) { return border != 0; });
}

Point centred_origin(Rect workarea, int outer_width, int outer_height) {
    return {workarea.x + (workarea.width - outer_width) / 2,
            workarea.y + (workarea.height - outer_height) / 2};
}

int monitor_holding(Rect frame, const std::vector<Rect>& monitors, int primary) {
    long best_area = 0;
    int best = -1;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const Rect& m = monitors[i];
        const long w = std::min(frame.x + frame.width, m.x + m.width) - std::max(frame.x, m.x);
        const long h = std::min(frame.y + frame.height, m.y + m.height) - std::max(frame.y, m.y);
        if (w > 0 && h > 0 && w * h > best_area) {
            best_area = w * h;
            best = static_cast<int>(i);
        }
    }
    if (best >= 0) return best;
    if (primary >= 0 && static_cast<std::size_t>(primary) < monitors.size()) return primary;
    return -1;
}

void set_screen_wake(ScreenWake* wake) {
    g_screen_wake.store(wake);
}

bool in_code_mode() {
    expect_ui_thread();
    return g_code_mode;
}

bool kept_above(GtkWindow* window) {
    return g_object_get_data(G_OBJECT(window), kKeptAboveKey) != nullptr;
}

void show_main_sequence(const WindowSet& windows) {
    if (!windows.find(kMain)) return;
    post_op(windows, op_show);
    post_op(windows, op_unminimize);
    post_op(windows, op_focus);
}

Result<void> mostrar_popup(const WindowSet& windows, bool enfocar) {
    if (!windows.find(kMain)) return failure(kNoMain);
    if (ScreenWake* wake = g_screen_wake.load(); wake && wake->session_locked()) {
        // Never above a lock screen: the code waits, hidden, for the page's next call.
        log::record(log::Level::Note, "screen",
                    "the session is locked: the code is not shown over its lock screen");
        post_op(windows, op_keep_above_off);
        post_op(windows, op_hide);
        post_code_mode(&ScreenWake::code_hidden);
        post_to_ui([] { g_code_mode = true; }); // the code waits, hidden: still code mode
        post_state_record(windows, "mostrar_popup");
        return {};
    }
    post_code_mode(&ScreenWake::code_shown);
    post_op(windows, op_unminimize);
    if (!post_op(windows, op_show)) return failure(kLoopGone);
    post_op(windows, op_keep_above_off);
    if (!post_op(windows, op_keep_above_on)) return failure(kLoopGone);
    post_op(windows, op_all_workspaces);
    post_op(windows, op_centre);
    if (enfocar) post_op(windows, op_focus);
    post_state_record(windows, "mostrar_popup");
    return {};
}

void ocultar_popup(const WindowSet& windows) {
    if (!windows.find(kMain)) return;
    post_op(windows, op_keep_above_off);
    post_op(windows, op_hide);
    post_code_mode(&ScreenWake::code_hidden);
    post_state_record(windows, "ocultar_popup");
}

void mostrar_principal(const WindowSet& windows) {
    show_main_sequence(windows);
    post_state_record(windows, "mostrar_principal");
}

} // namespace vantel::desktop
