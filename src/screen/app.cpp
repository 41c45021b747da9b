#include "screen/app.hpp"

#include "base/beat_pipe.hpp"
#include "base/identity.hpp"
#include "base/log.hpp"
#include "base/signal.hpp"
#include "build_config.hpp"
#include "build_id.hpp"
#include "desktop/autostart.hpp"
#include "desktop/threads/ui_queue.hpp"
#include "desktop/window_ops.hpp"
#include "page_host/app_scheme.hpp"
#include "screen/app_data.hpp"
#include "screen/end_signal_seen.hpp"
#include "screen/engine_env.hpp"
#include "screen/supervised.hpp"
#include "screen/token_store.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace vantel {
namespace {

struct WindowSpec {
    const char* label;
    const char* title;
    int width;
    int height;
    bool decorated;
    bool transparent;
    bool keep_above;
    bool in_taskbar;
};

// Both windows are created at start, hidden, in this order (the second once the first is shown).
constexpr WindowSpec kWindowSet[] = {
    {identity::kMainLabel, "Vantel Fichaje · Pantalla", 520, 660, true, false, false, true},
    {identity::kPopupLabel, "Código para fichar", 440, 600, false, true, true, false},
};

// WebKit's memory limit for the web process, in MB. Above a third of it WebKit gives back what it
// can spare (caches, free memory) at its periodic memory checks, above 80 % more; the process is
// never ended for its size.
constexpr unsigned kWebMemoryLimitMb = 100;
// The event that tells the pages whether the network is there: {"disponible": true|false}.
constexpr const char* kNetworkEvent = "red:estado";

constexpr const char* kStartFailure = "error al arrancar Vantel Fichaje · Pantalla: ";

// Said once when GTK could only open a native Wayland display (no XWayland, or no X
// authority): the program runs, but the desktop gives a Wayland window none of what a code needs.
constexpr const char* kNativeWaylandWarning =
    "vantel-fichaje-pc: running as a native Wayland window: the code cannot be kept in front of "
    "other windows, centred or shown on every workspace here; run it under XWayland (with "
    "DISPLAY and XAUTHORITY set)";

bool on_x11([[maybe_unused]] GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
    return GDK_IS_X11_DISPLAY(display);
#else
    return false;
#endif
}

// A close request only hides the window; it is never destroyed.
gboolean hide_on_close(GtkWidget* window, GdkEvent*, gpointer) {
    log::record(log::Level::Note, "window",
                std::string("close request: ") + gtk_window_get_title(GTK_WINDOW(window)) +
                    " hidden");
    gtk_widget_hide(window);
    return TRUE;
}

// The page may only ever show our own documents.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
        page_host::on_page_origin(uri)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean no_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    return TRUE;
}

void limit_window_functions(GtkWidget* widget, const WindowSpec* spec) {
    // Minimise (a decorated window) and close; never maximise.
    const bool minimisable = spec->decorated;
    int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
    if (minimisable) functions |= GDK_FUNC_MINIMIZE;
    gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

GRef<WebKitWebsiteDataManager> data_manager() {
    const auto data_dir = app_data_dir_from(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    if (!data_dir)
        return GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
    GCharPtr data(g_build_filename(data_dir->c_str(), "webkit", nullptr));
    GCharPtr cache(g_build_filename(g_get_user_cache_dir(), identity::kAppId, "webkit", nullptr));
    return GRef<WebKitWebsiteDataManager>::adopt(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.get(),
                     "base-cache-directory", cache.get(), nullptr)));
}

} // namespace

bool has_hidden_flag(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == identity::kHiddenFlag) return true;
    return false;
}

void fail_start(const std::string& prefix, const std::string& detail) {
    log::record(log::Level::Warning, "start-failed", "start failed: " + prefix + detail);
    std::fprintf(stderr, "%s%s\n", prefix.c_str(), detail.c_str());
    std::fflush(stderr);
    supervisor::note_start_failure();
    std::abort();
}

App::App(std::vector<std::string> argv, const page_host::AssetTable& assets)
    : argv_(std::move(argv)), assets_(assets) {}

App::~App() = default;

int App::run() {
    log::init();
    const bool hidden = has_hidden_flag(argv_);
    log::record(log::Level::Note, "start",
                std::string("start: ") + identity::kProductName + " " + identity::kVersion +
                    ", build " + identity::kBuild + (hidden ? ", hidden (--oculto)" : ""),
                {{"VANTEL_VERSION", identity::kVersion},
                 {"VANTEL_BUILD", identity::kBuild},
                 {"VANTEL_OCULTO", hidden ? "1" : "0"}});
    // 1. Single instance: a later launch hands over to the running one and ends here.
    // A hand-over arrives on the facility's own thread, maybe while the windows are still being
    // created: it only queues the show-main sequence for the UI loop.
    desktop::ui_queue_init();
    std::vector<std::string> forwarded = argv_;
    if (supervisor::restarted()) forwarded.push_back(desktop::SingleInstance::kRestartMark);
    auto claim = desktop::SingleInstance::claim(forwarded, [this](const auto& launch) {
        // A screen whose parent is gone is about to end and start its parent anew: a launch
        // handed over to it would end on a screen that goes. Refused, the launch fails to start
        // and its own parent tries it again, by when the new screen is there.
        if (supervisor::parent_gone()) {
            if (!launch.restart) shown_asked_ = true;
            log::record(log::Level::Note, "hand-over",
                        "a later launch refused: this screen is ending to be supervised again");
            return false;
        }
        if (launch.restart) {
            log::record(log::Level::Note, "hand-over",
                        "a screen started again handed over; the running screen stays as it is");
            return true;
        }
        log::record(log::Level::Note, "hand-over", "a later launch asked for the main window");
        desktop::post_to_ui([this] { desktop::show_main_sequence(views_); });
        return true;
    });
    if (!claim) fail_start(kStartFailure, claim.error().text);
    if (claim->role == desktop::SingleInstance::Role::Forwarded) {
        log::record(log::Level::Note, "hand-over", "handed over to the running instance; ending");
        return 0;
    }
    single_instance_ = std::move(claim->primary);
    // The process's shared session bus connection, made ready before anything else asks for it:
    // the tray's indicator library looks it up without waiting and must find it connected.
    {
        GErrorPtr error;
        session_bus_ =
            GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, out(error)));
        if (!session_bus_)
            log::record(log::Level::Note, "start",
                        std::string("no session bus: ") + (error ? error->message : "unknown"));
    }
    screen_wake_ = std::make_unique<desktop::ScreenWake>(session_bus_.get());
    desktop::set_screen_wake(screen_wake_.get());
    // Only the one running instance stores the token, and nothing stores it yet.
    remove_interrupted_token_stores();

    // 2. Start at login, with the hidden-start flag.
    autostart_args_ = {identity::kHiddenFlag};

    // The engine's options, before GTK and WebKit start: the web processes WebKit starts, now or
    // after a crash, inherit them.
    engine_env::apply();

    // Windowing system. Under Wayland, prefer XWayland where it exists: keep-above, sticky and
    // move are no-ops for native Wayland clients.
    gdk_set_allowed_backends("x11,wayland");
    // The locale is the program's own (log::take_locale(), at the start of main): GTK would take
    // the environment's again, with its character set.
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        fail_start("Failed to initialize gtk backend!: ",
                   std::string("cannot open display: ") + (display ? display : ""));
    }
    g_set_application_name(identity::kProductName);
    if (!on_x11(gdk_display_get_default())) std::fprintf(stderr, "%s\n", kNativeWaylandWarning);

    // 3. The page bridge's HTTP facility, limited to the service origin. A build's extra CA
    // bundle is trusted once the main window is shown: loading it brings up GIO's TLS backend,
    // which nothing needs before the page's first request.
    auto http = page_host::HttpFacility::create(build::kServiceOrigin, "");
    if (!http) fail_start(kStartFailure, http.error().text);
    http_ = std::make_unique<page_host::HttpFacility>(std::move(*http));
    // The tray's library is loaded now, so that a missing one ends the start before any window
    // shows; the tray itself is made once the main window is shown.
    if (auto tray_library = desktop::Tray::load_library(); !tray_library)
        fail_start("", tray_library.error().text);

    start_source_ = add_idle<&App::on_start>(this, G_PRIORITY_HIGH);

    // A logout or a shutdown ends the program with a signal: leave as through "Salir", so the
    // log says why and the tray's files go. The handlers stay until the App is gone: a stop
    // signal often comes twice (to the whole process group, and passed on by the supervising
    // parent), and GLib gives a signal back its default action, which ends the process on the
    // spot, once its last source goes.
    static constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};
    for (int signum : kEndSignals)
        end_signals_.emplace_back(
            g_unix_signal_add(signum, &App::on_end_signal, GINT_TO_POINTER(signum)));
    end_signal_seen::note_after_glib(kEndSignals);

    // The supervising parent ends and restarts a screen whose main loop stops beating.
    const auto beat = std::chrono::ceil<std::chrono::seconds>(beat_pipe::kBeatInterval);
    beat_source_ = add_timeout_seconds<&App::on_beat>(static_cast<guint>(beat.count()), this);
    // A parent killed would leave this screen unsupervised: its pipe says so at once.
    if (supervisor::supervised())
        parent_watch_ = SourceId(
            g_unix_fd_add(supervisor::parent_pipe(), G_IO_ERR, &App::on_parent_pipe_error, this));

    gtk_main();
    desktop::ui_queue_close();
    desktop::set_screen_wake(nullptr);
    screen_wake_->code_hidden();
    tray_.reset();
    return 0;
}

void App::create_engine() {
    // With a limit the web process gives back what it can spare at WebKit's periodic checks: over
    // a long soak it stays 15-30 MB smaller than without one (bench/README.md, "Soak results").
    using MemoryPressurePtr =
        Handle<WebKitMemoryPressureSettings, webkit_memory_pressure_settings_free>;
    MemoryPressurePtr pressure(webkit_memory_pressure_settings_new());
    webkit_memory_pressure_settings_set_memory_limit(pressure.get(), kWebMemoryLimitMb);
    // The strict threshold first: the conservative one must stay below it.
    webkit_memory_pressure_settings_set_strict_threshold(pressure.get(), 0.8);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure.get(), 0.33);
    context_ = GRef<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager().get(),
                     "memory-pressure-settings", pressure.get(), nullptr)));
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    page_host::register_app_scheme(context_.get(), assets_, build::kServiceOrigin);
    bridge_ =
        std::make_unique<page_host::Bridge>(views_, *http_, std::string(assets_.bridge_script));
    bridge_->listen(views_.traffic_listener());
    // The pages hear of the network's changes at once instead of at their next failed request
    // or retry; a page loaded while the network is gone hears it once it has loaded.
    network_ = std::make_unique<desktop::NetworkWatch>(
        build::kServiceOrigin, [this, first = true](bool available) mutable {
            const nlohmann::json estado = {{"disponible", available}};
            bridge_->set_load_event(
                kNetworkEvent, available ? std::nullopt : std::optional<nlohmann::json>(estado));
            // The first verdict is news to no page: the load event carries a loss.
            if (!std::exchange(first, false)) bridge_->emit(kNetworkEvent, estado);
        });

    settings_ = GRef<WebKitSettings>::adopt(webkit_settings_new());
    // Software rendering unless built otherwise: shop computers often have no GPU, and the
    // countdown animates every frame; accelerated compositing on a software GL costs several
    // times the CPU.
    webkit_settings_set_hardware_acceleration_policy(settings_.get(), build::kWebAcceleration);
    webkit_settings_set_enable_developer_extras(settings_.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings_.get(), FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings_.get(), FALSE);
}

void App::create_window(std::size_t index) {
    const WindowSpec* spec = &kWindowSet[index];
    page_host::PageView& page = views_.add(spec->label);
    auto ucm = bridge_->content_manager_for(page);
    // Later views share the first one's web process.
    GtkWidget* view_widget =
        first_view_ ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view_,
                                              "user-content-manager", ucm.get(), "settings",
                                              settings_.get(), nullptr))
                    : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                              "user-content-manager", ucm.get(), "settings",
                                              settings_.get(), nullptr));
    auto* view = WEBKIT_WEB_VIEW(view_widget);
    if (!first_view_) first_view_ = view;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec->title);
    gtk_window_set_default_size(GTK_WINDOW(window), spec->width, spec->height);
    gtk_widget_set_size_request(view_widget, spec->width, spec->height);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(window), spec->decorated);
    gtk_window_set_keep_above(GTK_WINDOW(window), spec->keep_above);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), !spec->in_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), !spec->in_taskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), TRUE);
    // Every size of the icon up to 128 px, so that a 2× title bar, task bar or switcher takes a
    // sharp one (GDK leaves a 256 px one out of the X property: over its request size).
    {
        using GListPtr = Handle<GList, g_list_free>;
        GListPtr icons;
        for (GdkPixbuf* icon : desktop::app_icons())
            if (gdk_pixbuf_get_width(icon) <= 128)
                icons.reset(g_list_append(icons.release(), icon));
        if (icons) gtk_window_set_icon_list(GTK_WINDOW(window), icons.get());
    }
    if (spec->transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
        const GdkRGBA clear = {0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    connect_for_life(window, "realize", limit_window_functions, spec);
    connect_for_life(window, "delete-event", hide_on_close);
    connect_for_life(view, "decide-policy", decide_policy);
    connect_for_life(view, "create", refuse_new_window);
    connect_for_life(view, "permission-request", deny_permission);
    connect_for_life(view, "context-menu", no_context_menu);

    // The main view has the status dot, whose pulse is drawn over it (PulseRing).
    if (index == 0)
        pulse_ring_ = std::make_unique<desktop::PulseRing>(GTK_WINDOW(window), view);
    else
        gtk_container_add(GTK_CONTAINER(window), view_widget);
    gtk_widget_show(view_widget); // the window itself stays hidden
    // Both windows exist on the desktop from the start, unmapped.
    gtk_widget_realize(window);
    views_.place(page, GTK_WINDOW(window), view);
    if (index == 0)
        caret_rest_ = std::make_unique<desktop::CaretRest>(GTK_WINDOW(window), view_widget);
    bridge_->attach_view(page, index == 0 ? pulse_ring_.get() : nullptr);
    views_.watch(page);
    views_.load(page);
}

gboolean App::on_start(App* self) {
    (void)self->start_source_.release(); // this source ends here
    self->startup_step();
    return G_SOURCE_REMOVE;
}

void App::startup_step() {
    // The main window first: its view starts the web process and loads the page.
    create_engine();
    create_window(0);

    // Initial visibility: a hidden start stays hidden only for a paired screen. The rest of the
    // start-up follows the show-main sequence, once the window is on its way to the screen.
    if (!has_hidden_flag(argv_) || !leer_token()) {
        desktop::show_main_sequence(views_);
        desktop::post_to_ui([this] { finish_start(); });
    } else {
        finish_start();
    }
}

void App::finish_start() {
    // The window manager has the main window's map request by now.
    gdk_display_flush(gdk_display_get_default());
    if (*build::kServiceCa) {
        if (auto trusted = http_->trust_extra_ca(build::kServiceCa); !trusted)
            fail_start(kStartFailure, trusted.error().text);
    }
    for (std::size_t i = 1; i < std::size(kWindowSet); ++i)
        create_window(i);

    // Start at login, on first start only.
    desktop::autostart_check(autostart_args_);

    // Tray.
    auto tray = desktop::Tray::create(desktop::app_icon(), session_bus_.get(),
                                      {.abrir =
                                           [this] {
                                               log::record(log::Level::Note, "tray", "tray: Abrir");
                                               desktop::show_main_sequence(views_);
                                           },
                                       .salir = [this] { quit(); }});
    if (!tray) fail_start("Failed to setup app: ", tray.error().text);
    tray_ = std::move(*tray);

    // An upgrade of the package replaces the program files while the screen runs: restart into
    // them once they have settled and no code is on screen.
    auto files = program_update::program_files();
    if (!files.programs.empty()) {
        std::vector<std::string> watched = files.programs;
        watched.push_back(files.stamp);
        program_update::Files running = files.running;
        running.push_back(program_update::stamp_of(files.stamp));
        update_watch_ = std::make_unique<program_update::Watch>(program_update::Watch::Config{
            .files = std::move(watched),
            .at_start = std::move(running),
            .stamp = files.stamp,
            .build = identity::kBuild,
            .code_mode = [] { return desktop::in_code_mode(); },
            .supervised = supervisor::supervised(),
            .restart = [this](const std::string&,
                              const std::string&) { restart_into_new_build(); }});
    }
}

void App::restart_into_new_build() {
    log::record(log::Level::Note, "exit",
                "exit: new program files installed; the parent runs them, status 0");
    supervisor::note_new_build();
    gtk_main_quit();
}

gboolean App::on_beat(App* self) {
    supervisor::beat();
    if (supervisor::parent_gone()) self->parent_gone();
    return G_SOURCE_CONTINUE;
}

gboolean App::on_parent_pipe_error(gint, GIOCondition, gpointer self) {
    auto* app = static_cast<App*>(self);
    (void)app->parent_watch_.release(); // this source ends here
    app->parent_gone();
    return G_SOURCE_REMOVE;
}

void App::parent_gone() {
    if (rejoin_parent_) return;
    rejoin_parent_ = true;
    log::record(log::Level::Warning, "parent-gone",
                "the supervising parent is gone; ending this screen and starting the program "
                "anew, supervised");
    if (gtk_main_level() > 0) gtk_main_quit();
}

gboolean App::on_end_signal(gpointer signum) {
    const int n = GPOINTER_TO_INT(signum);
    log::record(log::Level::Note, "exit",
                std::string("exit: ended by ") +
                    (n == SIGTERM  ? "SIGTERM"
                     : n == SIGINT ? "SIGINT"
                                   : "SIGHUP") +
                    ", status 0");
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

void App::quit() {
    log::record(log::Level::Note, "exit", "exit: Salir chosen in the tray, status 0");
    gtk_main_quit();
}

} // namespace vantel
