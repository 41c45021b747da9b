#include "desktop/tray.hpp"

#include "base/glib_ptr.hpp"
#include "base/identity.hpp"
#include "base/log.hpp"
#include "base/signal.hpp"

#include <dlfcn.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <array>
#include <mutex>
#include <string_view>

namespace vantel::desktop {
namespace {

constexpr const char* kLoadFailure =
    "Failed to load ayatana-appindicator3 or appindicator3 dynamic library";
constexpr const char* kTrayId = "bandeja";
// Trays show the item's title on hover.
constexpr const char* kTooltip = identity::kDescription;
// The name of the tray image, in a folder of its own.
constexpr const char* kIconName = identity::kPackageName;

// The few entry points of the application-indicator library we use. AppIndicator is a GObject.
struct IndicatorApi {
    GObject* (*create)(const gchar* id, const gchar* icon_name, int category) = nullptr;
    GType (*get_type)() = nullptr;
    void (*set_status)(GObject*, int status) = nullptr;
    void (*set_menu)(GObject*, GtkMenu*) = nullptr;
    void (*set_title)(GObject*, const gchar*) = nullptr;
    void (*set_icon_theme_path)(GObject*, const gchar*) = nullptr;
    void (*set_icon_full)(GObject*, const gchar*, const gchar*) = nullptr;
};
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

template <typename Fn> Result<void> resolve(void* lib, const char* name, Fn& fn) {
    dlerror();
    fn = reinterpret_cast<Fn>(dlsym(lib, name));
    if (fn) return {};
    const char* text = dlerror();
    return failure(std::string("tray library lacks ") + name +
                   (text ? std::string(": ") + text : ""));
}

// Loaded once per process and kept: the library registers GTypes, which cannot be unloaded.
Result<const IndicatorApi*> indicator_api() {
    static std::mutex mutex;
    static IndicatorApi api;
    static bool loaded = false;
    std::lock_guard lock(mutex);
    if (loaded) return &api;
    static constexpr std::array<const char*, 4> kNames = {
        "libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
        "libappindicator3.so"};
    auto lib = open_first_library({kNames.begin(), kNames.end()});
    if (!lib) return lib.error();
    IndicatorApi found;
    for (auto resolved :
         {resolve(*lib, "app_indicator_new", found.create),
          resolve(*lib, "app_indicator_get_type", found.get_type),
          resolve(*lib, "app_indicator_set_status", found.set_status),
          resolve(*lib, "app_indicator_set_menu", found.set_menu),
          resolve(*lib, "app_indicator_set_title", found.set_title),
          resolve(*lib, "app_indicator_set_icon_theme_path", found.set_icon_theme_path),
          resolve(*lib, "app_indicator_set_icon_full", found.set_icon_full)})
        if (!resolved) return resolved.error();
    api = found;
    loaded = true;
    return &api;
}

// The library's class structure, as its public header gives it: the parent class, eight signal
// slots, the two functions a subclass may replace, six reserved slots.
struct IndicatorClass {
    GObjectClass parent_class;
    void (*signal_slots[8])();
    GtkStatusIcon* (*fallback)(GObject* indicator);
    void (*unfallback)(GObject* indicator, GtkStatusIcon* status_icon);
    void (*reserved[6])();
};

// Without a StatusNotifier watcher the library falls back to a GtkStatusIcon, an XEmbed icon
// that only an X11 display can hold: elsewhere GTK's status icon has no window and complains at
// every change (at creation, and at exit when the item is set passive). This subclass makes no
// such icon; the item still reaches a watcher that appears later. 0 when the library's class is
// not laid out as above.
GType no_fallback_type(const IndicatorApi& api) {
    static GType type = [&api]() -> GType {
        const GType parent = api.get_type();
        GTypeQuery query{};
        g_type_query(parent, &query);
        if (query.type == 0 || query.class_size != sizeof(IndicatorClass)) return 0;
        return g_type_register_static_simple(
            parent, "VantelTrayIndicatorNoFallback", query.class_size,
            [](gpointer klass, gpointer) {
                auto* c = static_cast<IndicatorClass*>(klass);
                c->fallback = nullptr;
                c->unfallback = nullptr;
            },
            query.instance_size, nullptr, static_cast<GTypeFlags>(0));
    }();
    return type;
}

bool display_is_x11() {
    GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
    return display && GDK_IS_X11_DISPLAY(display);
#else
    (void)display;
    return false;
#endif
}

// A new item: the library's own type on X11, where its fallback icon works; elsewhere the
// subclass without it.
GObject* new_indicator(const IndicatorApi& api, const char* icon_name) {
    if (!display_is_x11())
        if (GType type = no_fallback_type(api))
            return G_OBJECT(g_object_new(type, "id", kTrayId, "category", "ApplicationStatus",
                                         "icon-name", icon_name, nullptr));
    return api.create(kTrayId, icon_name, kCategoryApplicationStatus);
}

// A directory only we can write to (mode 0700, fresh name), holding the tray image while the
// icon lives, and removed with it afterwards: the image itself (`NAME.png`, for trays that read
// the folder as it is) and, as a hicolor theme folder, the icon at every size of
// kAppIconSizes, from which a tray on a 2× panel takes a sharp one.
class PrivateIconDir {
  public:
    // Empty `dir()` when the directory or the image cannot be written.
    explicit PrivateIconDir(GdkPixbuf* icon) {
        if (!icon) return;
        const char* runtime = g_getenv("XDG_RUNTIME_DIR");
        const char* base = runtime && g_path_is_absolute(runtime) ? runtime : g_get_tmp_dir();
        const std::string name = std::string(identity::kPackageName) + "-XXXXXX";
        GCharPtr tmpl(g_build_filename(base, name.c_str(), nullptr));
        if (!g_mkdtemp_full(tmpl.get(), 0700)) return;
        dir_ = tmpl.get();
        made_.push_back(dir_);
        const std::string file_name = std::string(kIconName) + ".png";
        if (!save(icon, dir_ + "/" + file_name)) {
            discard();
            return;
        }
        // The theme folder is a help, not a need: the image above is enough for every tray. It
        // holds no index.theme of its own: the desktop's hicolor one (GTK depends on it) names
        // these folders, where one of ours could stand in for it in a tray's whole theme.
        const std::string theme = dir_ + "/hicolor";
        if (!make_dir(theme)) return;
        for (GdkPixbuf* sized : app_icons()) {
            const int n = gdk_pixbuf_get_width(sized);
            const std::string sub = theme + "/" + std::to_string(n) + "x" + std::to_string(n);
            if (!make_dir(sub) || !make_dir(sub + "/apps") ||
                !save(sized, sub + "/apps/" + file_name))
                return;
        }
    }
    ~PrivateIconDir() { discard(); }
    PrivateIconDir(const PrivateIconDir&) = delete;
    PrivateIconDir& operator=(const PrivateIconDir&) = delete;
    const std::string& dir() const { return dir_; }

  private:
    bool make_dir(const std::string& path) {
        if (g_mkdir(path.c_str(), 0700) != 0) return false;
        made_.push_back(path);
        return true;
    }
    bool save(GdkPixbuf* image, const std::string& path) {
        made_.push_back(path);
        GErrorPtr error;
        return gdk_pixbuf_save(image, path.c_str(), "png", out(error), nullptr);
    }
    // Every file and folder made, the latest first (a folder after what it holds).
    void discard() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            g_remove(it->c_str());
        made_.clear();
        dir_.clear();
    }
    std::string dir_;
    std::vector<std::string> made_;
};

} // namespace

Result<void*> open_first_library(const std::vector<std::string>& names) {
    std::string errors;
    for (const auto& name : names) {
        if (void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
            log::record(log::Level::Note, "tray", "tray library loaded: " + name,
                        {{"VANTEL_TRAY_LIBRARY", name}});
            return lib;
        }
        const char* text = dlerror();
        if (!errors.empty()) errors += "; ";
        errors += text ? text : name + ": unknown error";
    }
    return failure(std::string(kLoadFailure) + ": " + errors, ErrorKind::LibraryMissing);
}

bool watcher_entry_is_ours(std::string_view entry, std::string_view bus_name) {
    if (bus_name.empty()) return false;
    return entry.substr(0, entry.find_first_of("/@")) == bus_name;
}

// How long after its creation an item that has not reached the desktop's tray is made again.
constexpr guint kRegisterCheckSeconds = 4;
constexpr int kRegisterChecks = 4;
constexpr int kMaxRebuilds = 2;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

struct Tray::Impl {
    Handlers handlers;
    const IndicatorApi* api = nullptr;
    GRef<GtkWidget> menu;
    GRef<GtkWidget> abrir;
    GRef<GtkWidget> salir;
    std::unique_ptr<PrivateIconDir> icon_dir;
    GRef<GObject> indicator;
    GRef<GCancellable> cancellable = GRef<GCancellable>::adopt(g_cancellable_new());
    GRef<GDBusConnection> bus; // the session bus; none: no checks
    SignalConnection abrir_activated;
    SignalConnection salir_activated;
    SourceId check_source;
    int checks_left = kRegisterChecks; // looks left while no watcher answers
    int rebuilds = 0;

    ~Impl() {
        g_cancellable_cancel(cancellable.get());
        check_source.reset();
        abrir_activated.disconnect();
        salir_activated.disconnect();
        // Only unref: the library's dispose is not safe to run twice (the last unref after an
        // explicit dispose touches a freed object at exit, now and then).
        indicator.reset();
        // A menu lives in a popup window of its own, which GTK keeps among its toplevels: dropping
        // references does not end it, destroying it does (and its items with it).
        if (menu) gtk_widget_destroy(menu.get());
    }

    // Without a StatusNotifier watcher the library falls back to an XEmbed icon, and on the way
    // looks for the item's theme folder in the default icon theme's search path with a loop that
    // runs past the end of that list when the folder is not in it (it reads until it meets a
    // non-null word: harmless with glibc's heap by luck, a crash under AddressSanitizer). With
    // the folder listed the loop stops at it.
    static void list_in_icon_search_path(const std::string& dir) {
        GtkIconTheme* theme = gtk_icon_theme_get_default();
        if (!theme) return;
        gchar** raw = nullptr;
        gint n = 0;
        gtk_icon_theme_get_search_path(theme, &raw, &n);
        GStrvPtr path(raw);
        for (gint i = 0; i < n; ++i)
            if (dir == path.get()[i]) return;
        gtk_icon_theme_append_search_path(theme, dir.c_str());
    }

    bool build_indicator() {
        const bool has_image = icon_dir && !icon_dir->dir().empty();
        indicator = GRef<GObject>::adopt(new_indicator(*api, has_image ? kIconName : ""));
        if (!indicator) return false;
        if (has_image) {
            list_in_icon_search_path(icon_dir->dir());
            api->set_icon_theme_path(indicator.get(), icon_dir->dir().c_str());
            api->set_icon_full(indicator.get(), kIconName, kTooltip);
        }
        // The library has no tooltip; trays show the item's title on hover instead. No label.
        api->set_title(indicator.get(), kTooltip);
        api->set_menu(indicator.get(), GTK_MENU(menu.get()));
        api->set_status(indicator.get(), kStatusActive);
        return true;
    }

    // The indicator library asks the tray's watcher for the item as soon as it sees the watcher
    // on the bus; when that happens before its own bus connection is ready, the item never
    // reaches the tray. So look a few seconds later whether the watcher lists our item, and make
    // the item anew when a watcher is there but our item is not.
    void watch_registration() {
        if (bus) schedule_check();
    }

    void schedule_check() {
        if (checks_left-- <= 0) return;
        check_source = add_timeout_seconds<&Impl::on_check>(kRegisterCheckSeconds, this);
    }

    static gboolean on_check(Impl* self) {
        (void)self->check_source.release(); // this source ends here
        g_dbus_connection_call(self->bus.get(), kWatcherName, kWatcherPath,
                               "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
                               self->cancellable.get(), &Impl::on_items_known, self);
        return G_SOURCE_REMOVE;
    }

    static void on_items_known(GObject* source, GAsyncResult* result, gpointer data) {
        GErrorPtr error;
        auto* bus = G_DBUS_CONNECTION(source);
        GVariantPtr reply(g_dbus_connection_call_finish(bus, result, out(error)));
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
            return; // we are gone
        auto* self = static_cast<Impl*>(data);
        if (!reply) {
            // No watcher (yet): the library shows the item once one appears; look again.
            if (self->checks_left <= 0)
                log::record(log::Level::Note, "tray",
                            "no tray on the desktop answered; the icon shows when one starts");
            self->schedule_check();
            return;
        }
        const char* unique_name = g_dbus_connection_get_unique_name(bus);
        const std::string ours = unique_name ? unique_name : "";
        GVariantPtr boxed;
        {
            GVariant* inner = nullptr;
            g_variant_get(reply.get(), "(v)", &inner);
            boxed.reset(inner);
        }
        if (ours.empty() || !g_variant_is_of_type(boxed.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
            // Nothing to compare: never take down an item the tray may well show.
            log::record(log::Level::Note, "tray",
                        std::string("the desktop's tray lists its items as ") +
                            g_variant_get_type_string(boxed.get()) + "; the item is left as it is");
            return;
        }
        bool listed = false;
        GVariantIter it;
        g_variant_iter_init(&it, boxed.get());
        const char* item = nullptr;
        while (!listed && g_variant_iter_next(&it, "&s", &item))
            listed = watcher_entry_is_ours(item, ours);
        if (listed) {
            log::record(log::Level::Debug, "tray", "the desktop's tray lists the item");
            return;
        }
        if (self->rebuilds >= kMaxRebuilds) {
            log::record(log::Level::Note, "tray",
                        "the desktop's tray still does not list the item; giving up");
            return;
        }
        ++self->rebuilds;
        log::record(log::Level::Note, "tray",
                    "the desktop's tray does not list the item: registering it again (" +
                        std::to_string(self->rebuilds) + " of " + std::to_string(kMaxRebuilds) +
                        ")");
        // The lost request keeps a reference to the old item inside the library, so dropping
        // ours would leave its objects on the bus, where the new item must go: take them down.
        // The disposed item is kept alive for good (one reference nobody drops): its last unref
        // would run the library's dispose a second time, which unrefs its menu server again.
        if (self->indicator) {
            g_object_run_dispose(self->indicator.get());
            g_object_ref(self->indicator.get());
            self->indicator.reset();
        }
        // A failed rebuild leaves no item; the next look finds ours missing and tries again while
        // rebuilds are left.
        if (!self->build_indicator())
            log::record(log::Level::Warning, "tray",
                        "the tray item could not be made again; trying at the next look");
        self->schedule_check();
    }

    static void on_abrir(GtkMenuItem*, Impl* self) {
        if (self->handlers.abrir) self->handlers.abrir();
    }
    static void on_salir(GtkMenuItem*, Impl* self) {
        if (self->handlers.salir) self->handlers.salir();
    }
};

Result<std::unique_ptr<Tray>> Tray::create(GdkPixbuf* icon, GDBusConnection* session_bus,
                                           Handlers handlers) {
    auto api = indicator_api();
    if (!api) return api.error();

    std::unique_ptr<Tray> tray(new Tray());
    tray->impl_ = std::make_unique<Impl>();
    Impl& impl = *tray->impl_;
    impl.handlers = std::move(handlers);

    // Items and menu start floating; take them over so no one else's unref ends them early. The
    // menu ends when Impl destroys it.
    impl.abrir = GRef<GtkWidget>::adopt(
        GTK_WIDGET(g_object_ref_sink(gtk_menu_item_new_with_label("Abrir"))));
    impl.salir = GRef<GtkWidget>::adopt(
        GTK_WIDGET(g_object_ref_sink(gtk_menu_item_new_with_label("Salir"))));
    impl.menu = GRef<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu.get()), impl.abrir.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu.get()), impl.salir.get());
    impl.abrir_activated =
        connect(GTK_MENU_ITEM(impl.abrir.get()), "activate", &Impl::on_abrir, &impl);
    impl.salir_activated =
        connect(GTK_MENU_ITEM(impl.salir.get()), "activate", &Impl::on_salir, &impl);
    gtk_widget_show(impl.abrir.get());
    gtk_widget_show(impl.salir.get());

    if (session_bus) impl.bus = GRef<GDBusConnection>::share(session_bus);
    impl.icon_dir = std::make_unique<PrivateIconDir>(icon);
    impl.api = *api;
    if (!impl.build_indicator()) return failure("the tray icon could not be created");
    impl.watch_registration();
    return tray;
}

Result<void> Tray::load_library() {
    auto api = indicator_api();
    if (!api) return api.error();
    return {};
}

Tray::~Tray() = default;

} // namespace vantel::desktop
