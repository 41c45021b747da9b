// The page bridge in real web views: two windows labelled main and popup load a test page over
// the app scheme with the real bridge script and the host side of the bridge. Envelopes are
// posted from the page exactly as bridge.js posts them, and the answers read back from the page.
// Also the status dot's pulse drawn over a shown view. Needs a display
// (tests/bridge/run_under_xvfb.sh gives it one).
#include "../unit/log_capture.hpp"
#include "base/glib_ptr.hpp"
#include "base/identity.hpp"
#include "desktop/overlays/pulse_ring.hpp"
#include "desktop/threads/ui_queue.hpp"
#include "page_host/app_scheme.hpp"
#include "page_host/bridge.hpp"
#include "page_host/http_facility.hpp"
#include "page_host/page_view.hpp"
#include "screen/end_signal_seen.hpp"
#include "screen/supervised.hpp"

#include <glib-unix.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vantel::page_host {
extern const AssetTable kBridgeTestAssets;
}

namespace vantel {
namespace {

using nlohmann::json;

constexpr const char* kOrigin = "https://servicio.prueba";

// Runs the default main context until `done` or 20 s; true when `done`.
bool run_until(const std::function<bool()>& done) {
    struct Wait {
        const std::function<bool()>& done;
        GMainLoop* loop;
        std::chrono::steady_clock::time_point deadline;
    };
    MainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
    Wait wait{done, loop.get(), std::chrono::steady_clock::now() + std::chrono::seconds(20)};
    // Looks at `done` every few milliseconds while the loop runs.
    const guint tick = g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
            auto& w = *static_cast<Wait*>(data);
            if (w.done() || std::chrono::steady_clock::now() >= w.deadline)
                g_main_loop_quit(w.loop);
            return G_SOURCE_CONTINUE;
        },
        &wait);
    if (!done()) g_main_loop_run(loop.get());
    g_source_remove(tick);
    return done();
}

// Runs the default main context for `time`.
void spin(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end)
        g_main_context_iteration(nullptr, FALSE);
}

// Runs `body` as an async function in the page of `view`; returns what it returned (a JSON
// text), or the error.
std::string call_in_page(WebKitWebView* view, const char* body, GVariant* arguments) {
    struct Call {
        bool done = false;
        std::string out;
    } call;
    webkit_web_view_call_async_javascript_function(
        view, body, -1, arguments, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto& c = *static_cast<Call*>(data);
            GErrorPtr error;
            auto value =
                GRef<JSCValue>::adopt(webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, out(error)));
            if (value && jsc_value_is_string(value.get())) {
                GCharPtr text(jsc_value_to_string(value.get()));
                c.out = text.get();
            } else {
                c.out = std::string("script failed: ") + (error ? error->message : "no value");
            }
            c.done = true;
        },
        &call);
    EXPECT_TRUE(run_until([&] { return call.done; })) << body;
    return call.out;
}

// Posts `envelope` (JSON text) from the page and gives the answer as the page's bridge script
// reads it: {"ok": value} or {"refused": text}. The host answers with a text either way: a value
// as "\u0001" followed by its JSON.
json post(WebKitWebView* view, const std::string& envelope) {
    static const char kBody[] = R"JS(
        try {
            const v = await window.webkit.messageHandlers.puente.postMessage(JSON.parse(sobre));
            return JSON.stringify({unexpected: v === undefined ? null : v});
        } catch (e) {
            const t = e && typeof e.message === "string" ? e.message : String(e);
            return JSON.stringify(t.startsWith("\u0001") ? {ok: JSON.parse(t.slice(1))} : {refused: t});
        })JS";
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "sobre", g_variant_new_string(envelope.c_str()));
    const std::string answer = call_in_page(view, kBody, g_variant_builder_end(&b));
    return json::parse(answer, nullptr, false);
}

json refused(const std::string& text) {
    return json{{"refused", text}};
}

// The status dot's pulse drawn over a view: the ring's steps while its window is on screen, at
// the view's zoom; nothing drawn and nothing scheduled while the window is hidden or once the
// page said stop.
TEST(PulseRingOverAView, DrawsOnlyWhileShownAndAsked) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_widget_show(GTK_WIDGET(view));
    {
        desktop::PulseRing ring(GTK_WINDOW(window), view);
        ASSERT_TRUE(ring.show(40, 50, 0x1f9d6b).ok());
        EXPECT_FALSE(ring.ticking()) << "nothing runs before the window is shown";
        EXPECT_FALSE(ring.drawn());

        gtk_widget_show(window);
        ASSERT_TRUE(run_until([&] { return ring.ticking(); }));
        // Over a cycle and a bit: the ring from about the dot's 4 px to 11 px around (40, 50),
        // fading, in the dot's colour, and cleared once faded.
        double smallest = 99;
        double largest = 0;
        bool cleared = false;
        std::optional<desktop::PulseRing::Drawn> last;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2300);
             std::chrono::steady_clock::now() < end;) {
            spin(std::chrono::milliseconds(5));
            const auto& d = ring.drawn();
            if (!d) {
                cleared = true;
                continue;
            }
            EXPECT_EQ(d->cx, 40);
            EXPECT_EQ(d->cy, 50);
            EXPECT_EQ(d->rgb, 0x1f9d6bu);
            EXPECT_NEAR(d->alpha, 1 - (d->radius - 4) / 7, 0.01) << d->radius;
            smallest = std::min(smallest, d->radius);
            largest = std::max(largest, d->radius);
            EXPECT_TRUE(ring.ticking());
        }
        EXPECT_TRUE(cleared);
        EXPECT_LT(smallest, 5.5);
        EXPECT_GT(largest, 10);
        EXPECT_LE(largest, 11);

        // At twice the zoom the CSS pixels are twice as far and the ring twice as wide; a centre
        // outside the view (100 × 100 CSS px now) is refused.
        webkit_web_view_set_zoom_level(view, 2.0);
        ASSERT_TRUE(ring.show(40, 50, 0x5c4fe6).ok());
        ASSERT_TRUE(run_until([&] { return ring.drawn().has_value(); }));
        EXPECT_EQ(ring.drawn()->cx, 80);
        EXPECT_EQ(ring.drawn()->cy, 100);
        EXPECT_GE(ring.drawn()->radius, 8);
        EXPECT_EQ(ring.drawn()->rgb, 0x5c4fe6u);
        EXPECT_FALSE(ring.show(150, 50, 0x5c4fe6).ok());

        // The desktop's text scale enlarges the page's CSS pixels while the zoom level stays:
        // the page's own size gives the scale. At 1.5, the 200 px view is 133.33 CSS px of it,
        // whatever the zoom level says.
        webkit_web_view_set_zoom_level(view, 1.0);
        const int side = gtk_widget_get_allocated_height(GTK_WIDGET(view));
        ASSERT_GT(side, 1);
        const desktop::PulseRing::PageSize page{side / 1.5, side / 1.5};
        ASSERT_TRUE(ring.show(40, 50, 0x1f9d6b, page).ok());
        ASSERT_TRUE(
            run_until([&] { return ring.drawn().has_value() && ring.drawn()->rgb == 0x1f9d6bu; }));
        EXPECT_NEAR(ring.drawn()->cx, 60, 1e-9);
        EXPECT_NEAR(ring.drawn()->cy, 75, 1e-9);
        EXPECT_GE(ring.drawn()->radius, 6);
        EXPECT_FALSE(ring.show(side / 1.5 + 2, 50, 0x1f9d6b, page).ok());

        gtk_widget_hide(window);
        EXPECT_FALSE(ring.ticking()) << "hidden: nothing scheduled";
        EXPECT_FALSE(ring.drawn());
        spin(std::chrono::milliseconds(300));
        EXPECT_FALSE(ring.ticking());

        gtk_widget_show(window);
        ASSERT_TRUE(run_until([&] { return ring.ticking(); })) << "shown again: drawn again";
        ring.stop();
        EXPECT_FALSE(ring.ticking()) << "stopped: nothing scheduled";
        EXPECT_FALSE(ring.drawn());
        spin(std::chrono::milliseconds(300));
        EXPECT_FALSE(ring.ticking());
        EXPECT_FALSE(ring.drawn());
    }
    gtk_widget_destroy(window);
}

// Two windows with their views and the host side of the bridge, as the application makes them,
// the windows left unshown; the token store points at an empty folder.
class BridgeInPages : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        data_home_ =
            std::filesystem::temp_directory_path() / ("bridge-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(data_home_);
        g_setenv("XDG_DATA_HOME", data_home_.c_str(), TRUE);

        desktop::ui_queue_init();
        auto http = page_host::HttpFacility::create(kOrigin, "");
        ASSERT_TRUE(http.ok()) << http.error().text;
        http_ = new page_host::HttpFacility(std::move(*http));
        // The web context first, as the program makes it: WebKit sets up its main thread there,
        // before the bridge makes its script context.
        context_ = webkit_web_context_new_ephemeral();
        const auto& assets = page_host::kBridgeTestAssets;
        page_host::register_app_scheme(context_, assets, kOrigin);
        views_ = new page_host::PageViews(page_host::kPageUrl);
        bridge_ = new page_host::Bridge(*views_, *http_, std::string(assets.bridge_script));
        // Software drawing, as the program is built by default: Xvfb has no GPU.
        auto settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
        webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        for (const char* label : {identity::kMainLabel, identity::kPopupLabel}) {
            auto& page = views_->add(label);
            auto ucm = bridge_->content_manager_for(page);
            auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                      "user-content-manager", ucm.get(), "settings",
                                                      settings.get(), nullptr));
            GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
            gtk_widget_show(GTK_WIDGET(view));
            gtk_widget_realize(window); // as the program does: on the desktop, unmapped
            views_->place(page, GTK_WINDOW(window), view);
            bridge_->attach_view(page);
            webkit_web_view_load_uri(view, page_host::kPageUrl);
            web_views_.push_back(view);
        }
        for (auto* view : web_views_)
            ASSERT_TRUE(run_until([view] { return !webkit_web_view_is_loading(view); }));
    }

    static void TearDownTestSuite() { std::filesystem::remove_all(data_home_); }

    static WebKitWebView* main_view() { return web_views_[0]; }
    static WebKitWebView* popup_view() { return web_views_[1]; }
    static GtkWindow* main_window() { return views_->find(identity::kMainLabel); }

    // Kept for the whole run: the windows, their views and the bridge live as in the program.
    static inline std::filesystem::path data_home_;
    static inline page_host::HttpFacility* http_ = nullptr;
    static inline page_host::PageViews* views_ = nullptr;
    static inline page_host::Bridge* bridge_ = nullptr;
    static inline WebKitWebContext* context_ = nullptr;
    static inline std::vector<WebKitWebView*> web_views_;
};

TEST_F(BridgeInPages, AnswersAndRefusesEachEnvelopeAsThePageSeesIt) {
    struct Case {
        const char* what;
        const char* envelope;
        json expected;
    };
    const Case cases[] = {
        {"a host command", R"({"tipo": "invocar", "nombre": "leer_token", "args": {}})",
         json{{"ok", nullptr}}},
        {"a name outside the grant", R"({"tipo": "invocar", "nombre": "plugin:window|show"})",
         refused("Command plugin:window|show not allowed by ACL")},
        {"no name at all", R"({"tipo": "invocar", "args": {}})",
         refused("Command  not allowed by ACL")},
        {"an unknown envelope type", R"({"tipo": "teletransportar", "nombre": "leer_token"})",
         refused("unknown bridge message type `teletransportar`")},
        {"no type at all", R"({"nombre": "leer_token"})",
         refused("unknown bridge message type ``")},
        {"a message that is not an object", R"("leer_token")", refused("malformed bridge message")},
        {"enfocar given as text",
         R"({"tipo": "invocar", "nombre": "mostrar_popup", "args": {"enfocar": "si"}})",
         refused("invalid args `enfocar` for command `mostrar_popup`: expected a boolean or null")},
        {"a token given as a number",
         R"({"tipo": "invocar", "nombre": "guardar_token", "args": {"token": 5}})",
         refused("invalid args `token` for command `guardar_token`: expected a string or null")},
        {"arguments that are not an object",
         R"({"tipo": "invocar", "nombre": "leer_token", "args": [1]})",
         refused("invalid args for command `leer_token`: expected an object of named arguments")},
        {"a pulse with its colour in another format",
         R"({"tipo": "invocar", "nombre": "pulso",
             "args": {"x": 44, "y": 184, "color": "#1F9D6B"}})",
         refused("invalid args `color` for command `pulso`: expected a colour as \"#rrggbb\" "
                 "(lower case)")},
        // These windows have no pulse drawn over them (the program's main window has).
        {"a pulse where none is drawn",
         R"({"tipo": "invocar", "nombre": "pulso", "args": {"parar": true}})",
         refused("this window draws no pulse")},
        {"a cancel without rid", R"({"tipo": "http_cancelar"})", json{{"ok", nullptr}}},
        {"http to another host",
         R"({"tipo": "http", "rid": "1", "url": "https://otro.prueba/api/fichaje/pantalla"})",
         refused(
             "url not allowed on the configured scope: https://otro.prueba/api/fichaje/pantalla")},
        {"http to the service host over plain http, without rid",
         R"({"tipo": "http", "url": "http://servicio.prueba/api"})",
         refused("url not allowed on the configured scope: http://servicio.prueba/api")},
        // Refused before anything is sent: the page's promise settles at once.
        {"http with a method the service does not need",
         R"({"tipo": "http", "rid": "2", "url": "https://servicio.prueba/api", "method": "CONNECT"})",
         refused("method not allowed: CONNECT (GET and POST only)")},
        {"http setting the Host header",
         R"({"tipo": "http", "rid": "3", "url": "https://servicio.prueba/api",
             "headers": {"hOST": "otro.prueba"}})",
         refused("header not allowed: hOST")},
        {"an event", R"({"tipo": "emitir", "evento": "nadie:escucha", "payload": 1})",
         json{{"ok", nullptr}}},
    };
    for (auto* view : {main_view(), popup_view()})
        for (const auto& c : cases)
            EXPECT_EQ(post(view, c.envelope), c.expected) << c.what;
}

TEST_F(BridgeInPages, AnEventReachesBothPages) {
    static const char kListen[] = R"JS(
        window.recibidos = [];
        await window.puente.escuchar("prueba:evento", (e) => window.recibidos.push(e.payload));
        return "escuchando";)JS";
    static const char kReceived[] = "return JSON.stringify(window.recibidos);";
    for (auto* view : {main_view(), popup_view()})
        ASSERT_EQ(call_in_page(view, kListen, nullptr), "escuchando");

    EXPECT_EQ(post(popup_view(), R"({"tipo": "emitir", "evento": "prueba:evento",
                                     "payload": {"n": 1, "texto": "señal"}})"),
              json({{"ok", nullptr}}));
    const json once = json::array({{{"n", 1}, {"texto", "señal"}}});
    for (auto* view : {main_view(), popup_view()}) {
        json seen;
        EXPECT_TRUE(run_until([&] {
            seen = json::parse(call_in_page(view, kReceived, nullptr), nullptr, false);
            return seen == once;
        })) << seen.dump();
    }
}

TEST_F(BridgeInPages, WindowCommandsInFlightTogetherLandInOrder) {
    // The page does not wait between these two: the second must still land last.
    static const char kBoth[] = R"JS(
        const a = window.puente.invocar("mostrar_popup", {enfocar: false});
        const b = window.puente.invocar("ocultar_popup", {});
        return JSON.stringify(await Promise.all([a, b]));)JS";
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(call_in_page(main_view(), kBoth, nullptr), "[null,null]");
        // The answers follow the window operations on the UI queue: they have run.
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(main_window()))) << "round " << round;
        spin(std::chrono::milliseconds(100)); // nothing late shows it again
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(main_window()))) << "round " << round;
    }
}

TEST_F(BridgeInPages, WindowCommandLinesAreLimitedLikeThePagesRecords) {
    test::LogCapture log;
    static const char kMany[] = R"JS(
        const all = [];
        for (let i = 0; i < 200; ++i) all.push(window.puente.invocar("ocultar_popup", {}));
        return JSON.stringify((await Promise.all(all)).length);)JS";
    EXPECT_EQ(call_in_page(main_view(), kMany, nullptr), "200");
    spin(std::chrono::milliseconds(200)); // the last lines are posted after the answers
    const auto lines = log.of("window");
    // A burst of 20 at most (fewer when earlier tests took some); the rest dropped, and said so
    // with the first line let through later.
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 20u);
}

// A scheme that answers a request only when told to, and keeps which view asked. A page loaded
// from it and never answered never finishes loading, as when WebKit ends the web process without
// a word and loads nothing more for a hidden view.
struct AnsweredWhenTold {
    std::vector<std::pair<WebKitWebView*, GRef<WebKitURISchemeRequest>>> asked;
    GRef<WebKitWebContext> context =
        GRef<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    AnsweredWhenTold() {
        webkit_web_context_register_uri_scheme(
            context.get(), "cuando",
            [](WebKitURISchemeRequest* request, gpointer data) {
                static_cast<AnsweredWhenTold*>(data)->asked.emplace_back(
                    webkit_uri_scheme_request_get_web_view(request),
                    GRef<WebKitURISchemeRequest>::share(request));
            },
            this, nullptr);
    }
    void answer(std::size_t i) {
        static const char kPage[] = "<!doctype html><title>p</title><p>p</p>";
        auto stream = GRef<GInputStream>::adopt(
            g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr));
        webkit_uri_scheme_request_finish(asked.at(i).second.get(), stream.get(), sizeof kPage - 1,
                                         "text/html");
    }
    // How many requests came from `view`.
    std::size_t from(WebKitWebView* view) const {
        return std::count_if(asked.begin(), asked.end(),
                             [view](const auto& a) { return a.first == view; });
    }
    // A window with a view asked to load a page of the scheme, watched by `views` as the
    // program does.
    GtkWidget* load_watched(page_host::PageViews& views) {
        auto& page = views.add("prueba");
        auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context.get()));
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_realize(window);
        views.place(page, GTK_WINDOW(window), view);
        views.watch(page);
        views.load(page); // from "cuando://pagina"
        return window;
    }
};

// Both views share one web process, as in the program. The second page is asked for only once
// the first has loaded, at start and when both are loaded again after the process died.
TEST(LoadWatch, TheSecondPageIsLoadedOnlyOnceTheFirstHasLoaded) {
    desktop::ui_queue_init();
    AnsweredWhenTold scheme;
    test::LogCapture log;
    page_host::PageViews views("cuando://pagina");
    std::vector<GtkWidget*> windows;
    std::vector<WebKitWebView*> web_views;
    for (const char* label : {"primera", "segunda"}) {
        auto& page = views.add(label);
        auto* view = web_views.empty()
                         ? WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(scheme.context.get()))
                         : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view",
                                                        web_views.front(), nullptr));
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_realize(window);
        views.place(page, GTK_WINDOW(window), view);
        views.watch(page);
        windows.push_back(window);
        web_views.push_back(view);
    }
    for (auto& page : views.all())
        views.load(page);
    WebKitWebView* first = web_views[0];
    WebKitWebView* second = web_views[1];

    for (const char* round : {"at start", "after the web process died"}) {
        SCOPED_TRACE(round);
        const std::size_t before = scheme.asked.size();
        ASSERT_TRUE(run_until([&] { return scheme.asked.size() > before; }));
        EXPECT_EQ(scheme.asked.back().first, first);
        // Nothing comes from the second view while the first page has not loaded.
        spin(std::chrono::milliseconds(500));
        ASSERT_EQ(scheme.asked.size(), before + 1);
        scheme.answer(before);
        ASSERT_TRUE(run_until([&] { return scheme.asked.size() > before + 1; }));
        EXPECT_EQ(scheme.asked.back().first, second);
        scheme.answer(before + 1);
        ASSERT_TRUE(run_until([&] {
            return !webkit_web_view_is_loading(first) && !webkit_web_view_is_loading(second);
        }));
        EXPECT_EQ(scheme.from(first), scheme.from(second));
        // Both views lose the process, and both pages are loaded again.
        if (scheme.asked.size() == 2) webkit_web_view_terminate_web_process(first);
    }
    for (GtkWidget* window : windows)
        gtk_widget_destroy(window);
}

// A stop sent to the whole process group ends the web process too, and the program's own signal
// may be handled a moment after the loop hears of that end: that is no crash, and nothing is
// loaded again. (In a child process: the stop, once noted, stays noted.)
TEST(LoadWatch, AWebProcessEndFollowedByAStopSignalIsNotTakenForACrash) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            desktop::ui_queue_init();
            AnsweredWhenTold scheme;
            test::LogCapture log;
            page_host::PageViews views("cuando://pagina");
            scheme.load_watched(views);
            WebKitWebView* view = views.all().front().view;
            if (!run_until([&] { return scheme.asked.size() == 1; })) std::exit(3);
            scheme.answer(0);
            if (!run_until([&] { return !webkit_web_view_is_loading(view); })) std::exit(4);
            g_unix_signal_add(
                SIGTERM, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
            const int stop[] = {SIGTERM};
            end_signal_seen::note_after_glib(stop);

            webkit_web_view_terminate_web_process(view); // its end is heard at once
            raise(SIGTERM);
            spin(std::chrono::milliseconds(1000));
            std::fputs(log.everything().c_str(), stderr);
            std::exit(scheme.asked.size() == 1 ? 0 : 5); // not loaded again
        },
        ::testing::ExitedWithCode(0), "the web process of window prueba ended with the program");
}

TEST(LoadWatch, APageThatNeverLoadsIsLoadedAgainAtEachLimitInAScreenRunningAlone) {
    desktop::ui_queue_init();
    AnsweredWhenTold scheme; // never told
    test::LogCapture log;
    page_host::PageViews views("cuando://pagina", std::chrono::milliseconds(1000));
    GtkWidget* window = scheme.load_watched(views);
    const auto asked_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until([&] { return log.of("page-load").size() >= 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - asked_at, std::chrono::milliseconds(1900));
    EXPECT_EQ(
        log.of("page-load")[0]["MESSAGE"],
        "the page of window prueba has not loaded, with no progress for 1 s; loading it again");
    // Loaded again each time (when WebKit starts the web process at all, which it now and then
    // does not for a view of a new web context in a process that had one: then nothing reaches
    // the scheme).
    EXPECT_TRUE(run_until([&] { return scheme.asked.empty() || scheme.asked.size() >= 2; }))
        << scheme.asked.size();
    gtk_widget_destroy(window);
}

TEST(LoadWatch, APageThatNeverLoadsEndsASupervisedScreen) {
    // The screen's parent starts it afresh; here, the screen must end by SIGKILL.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe(fds) != 0) std::exit(3);
            g_setenv("VANTEL_SCREEN_NOTE_FD", std::to_string(fds[1]).c_str(), TRUE);
            if (!supervisor::adopt_parent() || !supervisor::supervised()) std::exit(4);
            desktop::ui_queue_init();
            AnsweredWhenTold scheme; // never told
            page_host::PageViews views("cuando://pagina", std::chrono::milliseconds(1000));
            scheme.load_watched(views);
            run_until([] { return false; });
            std::exit(5); // not ended within 20 s
        },
        ::testing::KilledBySignal(SIGKILL),
        "has not loaded, with no progress for 4 s; ending the screen, which is started afresh");
}

} // namespace
} // namespace vantel

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "bridge_test: no display\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
