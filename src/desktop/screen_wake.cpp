#include "desktop/screen_wake.hpp"

#include "base/glib_ptr.hpp"
#include "base/identity.hpp"
#include "base/log.hpp"

#include <gtk/gtk.h>

#include <array>
#include <optional>
#include <string>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// After GTK's headers: Xlib's macros (None, Bool, Status…) stay out of everything above.
#include <X11/extensions/dpms.h>
#endif

namespace vantel::desktop {
namespace {

// A screen-saver service of the session, asked in this order.
struct Service {
    const char* name;
    const char* path;
    const char* iface;
};
constexpr std::array<Service, 2> kScreenSavers = {{
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"},
}};
constexpr Service kSessionManager = {"org.gnome.SessionManager", "/org/gnome/SessionManager",
                                     "org.gnome.SessionManager"};
// The session manager's inhibit flag for "the session must not go idle".
constexpr guint32 kInhibitIdle = 8;
// Shown by desktops that list what keeps the screen awake.
constexpr const char* kInhibitReason = "Se está mostrando un código para fichar";

enum class Inhibitor { ScreenSaver, SessionManager };

const char* service_name(Inhibitor kind) {
    return kind == Inhibitor::ScreenSaver ? kScreenSavers[0].name : kSessionManager.name;
}

void uninhibit(GDBusConnection* bus, Inhibitor kind, guint32 cookie) {
    const bool saver = kind == Inhibitor::ScreenSaver;
    const Service& s = saver ? kScreenSavers[0] : kSessionManager;
    // Nobody waits for the answer: the service also drops our inhibitor when we leave the bus.
    g_dbus_connection_call(bus, s.name, s.path, s.iface, saver ? "UnInhibit" : "Uninhibit",
                           g_variant_new("(u)", cookie), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           ScreenWake::kQueryTimeoutMs, nullptr, nullptr, nullptr);
}

} // namespace

struct ScreenWake::Impl {
    GRef<GDBusConnection> bus;
    GRef<GCancellable> cancellable = GRef<GCancellable>::adopt(g_cancellable_new());
    bool active = false;
    unsigned generation = 0; // counts code modes, so a late answer knows whether it is still wanted
    bool inhibited = false;
    Inhibitor kind = Inhibitor::ScreenSaver;
    guint32 cookie = 0;
    SourceId keep_awake;

    // One inhibit request on its way: which code mode asked, and with which service.
    struct Request {
        Impl* self;
        unsigned generation;
        Inhibitor kind;
    };

    void request_inhibit(Inhibitor with) {
        auto* request = new Request{this, generation, with};
        if (with == Inhibitor::ScreenSaver) {
            const Service& s = kScreenSavers[0];
            g_dbus_connection_call(bus.get(), s.name, s.path, s.iface, "Inhibit",
                                   g_variant_new("(ss)", identity::kProductName, kInhibitReason),
                                   G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                   kQueryTimeoutMs, cancellable.get(), &Impl::on_inhibited,
                                   request);
        } else {
            const Service& s = kSessionManager;
            g_dbus_connection_call(
                bus.get(), s.name, s.path, s.iface, "Inhibit",
                g_variant_new("(susu)", identity::kAppId, 0u, kInhibitReason, kInhibitIdle),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kQueryTimeoutMs,
                cancellable.get(), &Impl::on_inhibited, request);
        }
    }

    static void on_inhibited(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Request> request(static_cast<Request*>(data));
        GErrorPtr error;
        GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out(error)));
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
            return; // we are gone
        Impl* self = request->self;
        const bool wanted = self->active && request->generation == self->generation;
        if (!reply) {
            if (!wanted) return;
            if (request->kind == Inhibitor::ScreenSaver) {
                self->request_inhibit(Inhibitor::SessionManager);
                return;
            }
            GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
            const bool x11 = display && GDK_IS_X11_DISPLAY(display);
#else
            const bool x11 = false;
#endif
            log::record(log::Level::Note, "screen",
                        x11 ? "no session service keeps the screen awake: the X idle time is "
                              "reset every " +
                                  std::to_string(kKeepAwakeSeconds) + " s while the code is shown"
                            : std::string("no session service keeps the screen awake, and this "
                                          "display has no X idle time to reset: the screen may "
                                          "blank while the code is shown"));
            return;
        }
        guint32 cookie = 0;
        g_variant_get(reply.get(), "(u)", &cookie);
        if (!wanted) {
            uninhibit(self->bus.get(), request->kind, cookie);
            return;
        }
        self->inhibited = true;
        self->kind = request->kind;
        self->cookie = cookie;
        self->stop_keep_awake();
        log::record(log::Level::Debug, "screen",
                    std::string("the screen is kept awake through ") + service_name(request->kind));
    }

    void stop_keep_awake() {
        keep_awake.reset();
    }

    static gboolean on_keep_awake(Impl*) {
        wake_x_screen();
        return G_SOURCE_CONTINUE;
    }

    ~Impl() {
        g_cancellable_cancel(cancellable.get());
        stop_keep_awake();
        if (inhibited) uninhibit(bus.get(), kind, cookie);
    }
};

ScreenWake::ScreenWake(GDBusConnection* session_bus) : impl_(std::make_unique<Impl>()) {
    if (session_bus) impl_->bus = GRef<GDBusConnection>::share(session_bus);
}

ScreenWake::~ScreenWake() = default;

namespace {

// What the login manager says of the session's lock; nothing where it cannot tell.
std::optional<bool> login_manager_says_locked() {
    // The system bus, looked up once (on whichever thread asks first); null where there is none.
    static GRef<GDBusConnection> system = [] {
        return GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    }();
    if (!system) return std::nullopt;
    // "auto": the caller's session, or the user's graphical one.
    GVariantPtr reply(g_dbus_connection_call_sync(
        system.get(), "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, ScreenWake::kQueryTimeoutMs,
        nullptr, nullptr));
    if (!reply) return std::nullopt;
    GVariantPtr value;
    {
        GVariant* inner = nullptr;
        g_variant_get(reply.get(), "(v)", &inner);
        value.reset(inner);
    }
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return g_variant_get_boolean(value.get());
}

} // namespace

bool ScreenWake::session_locked() const {
    // The login manager knows a lock from a screen that merely went blank (GNOME's shield is
    // "active" in both); the screen savers' own answer counts only where it does not answer.
    if (auto locked = login_manager_says_locked()) return *locked;
    if (!impl_->bus) return false;
    for (const Service& s : kScreenSavers) {
        GVariantPtr reply(g_dbus_connection_call_sync(
            impl_->bus.get(), s.name, s.path, s.iface, "GetActive", nullptr, G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, kQueryTimeoutMs, nullptr, nullptr));
        if (!reply) continue; // not on this desktop, or no answer in time
        gboolean active = FALSE;
        g_variant_get(reply.get(), "(b)", &active);
        return active;
    }
    return false;
}

void ScreenWake::code_shown() {
    wake_x_screen();
    Impl& d = *impl_;
    if (d.active) return;
    d.active = true;
    ++d.generation;
    // Until a session service takes over (and for good where none does), reset the X idle time
    // ourselves, as video players do.
    if (!d.keep_awake)
        d.keep_awake = add_timeout_seconds<&Impl::on_keep_awake>(kKeepAwakeSeconds, &d);
    if (d.bus) d.request_inhibit(Inhibitor::ScreenSaver);
}

void ScreenWake::code_hidden() {
    Impl& d = *impl_;
    if (!d.active) return;
    d.active = false;
    ++d.generation;
    d.stop_keep_awake();
    if (d.inhibited) uninhibit(d.bus.get(), d.kind, d.cookie);
    d.inhibited = false;
}

void wake_x_screen() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    // Restarts the idle count and ends the screen saver if it runs.
    XForceScreenSaver(x, ScreenSaverReset);
    // A monitor put to sleep by DPMS comes back on. Asked only where the extension exists: Xlib
    // prints a line for each call to a missing one.
    int event_base = 0, error_base = 0;
    if (DPMSQueryExtension(x, &event_base, &error_base) && DPMSCapable(x)) {
        CARD16 level = 0;
        BOOL enabled = 0;
        if (DPMSInfo(x, &level, &enabled) && enabled && level != DPMSModeOn)
            DPMSForceLevel(x, DPMSModeOn);
    }
    XFlush(x);
#endif
}

} // namespace vantel::desktop
