// Test-only program: the real application (same windows, page, bridge and commands) plus a
// command channel for the end-to-end tests, which the shipped program does not have.
//
//   window_commands_driver FIFO [program arguments...]
//
// Each line written to the FIFO is "COMMAND JSON-ARGS"; the driver invokes the command from the
// main window's page through the page bridge, exactly as the page does, and prints
// "RESULT N ok JSON" or "RESULT N refused TEXT" on standard output (N counts from 1).
#include "base/glib_ptr.hpp"
#include "base/log.hpp"
#include "screen/app.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kMainTitle = "Vantel Fichaje · Pantalla";
int g_count = 0;

WebKitWebView* main_view() {
    GList* list = gtk_window_list_toplevels();
    WebKitWebView* found = nullptr;
    for (GList* l = list; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        const char* title = gtk_window_get_title(w);
        // the view, or the overlay that holds it under the status dot's pulse
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
        while (child && !WEBKIT_IS_WEB_VIEW(child) && GTK_IS_BIN(child))
            child = gtk_bin_get_child(GTK_BIN(child));
        if (title && std::strcmp(title, kMainTitle) == 0 && child && WEBKIT_IS_WEB_VIEW(child))
            found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(list);
    return found;
}

void report(int n, const char* kind, const std::string& text) {
    std::printf("RESULT %d %s %s\n", n, kind, text.c_str());
    std::fflush(stdout);
}

void finished(GObject* source, GAsyncResult* result, gpointer data) {
    const int n = GPOINTER_TO_INT(data);
    vantel::GErrorPtr error;
    auto value =
        vantel::GRef<JSCValue>::adopt(webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, vantel::out(error)));
    if (!value) {
        report(n, "refused", error ? error->message : "?");
        return;
    }
    vantel::GCharPtr json(jsc_value_to_json(value.get(), 0));
    report(n, "ok", json ? json.get() : "undefined");
}

void run_line(const std::string& line) {
    const int n = ++g_count;
    const auto space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string args = space == std::string::npos ? "{}" : line.substr(space + 1);
    WebKitWebView* view = main_view();
    if (!view) {
        report(n, "refused", "driver: no main window yet");
        return;
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "nombre", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&b, "{sv}", "args", g_variant_new_string(args.c_str()));
    static const char kBody[] = "return await window.puente.invocar(nombre, JSON.parse(args));";
    webkit_web_view_call_async_javascript_function(view, kBody, -1, g_variant_builder_end(&b),
                                                   nullptr, nullptr, nullptr, finished,
                                                   GINT_TO_POINTER(n));
}

gboolean on_fifo(GIOChannel* channel, GIOCondition, gpointer) {
    for (;;) {
        gchar* raw = nullptr;
        gsize length = 0;
        GIOStatus status = g_io_channel_read_line(channel, &raw, &length, nullptr, nullptr);
        vantel::GCharPtr line(raw);
        if (status != G_IO_STATUS_NORMAL || !line) break;
        std::string text(line.get(), length);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (!text.empty()) run_line(text);
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv) {
    vantel::log::take_locale(); // as the screen program does
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FIFO [arguments...]\n", argv[0]);
        return 2;
    }
    // Read and write, so the FIFO never reports end of file between the test's writes.
    const int fd = open(argv[1], O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 2;
    }
    GIOChannel* channel = g_io_channel_unix_new(fd);
    g_io_channel_set_close_on_unref(channel, TRUE);
    g_io_channel_set_encoding(channel, nullptr, nullptr);
    g_io_add_watch(channel, G_IO_IN, on_fifo, nullptr);
    g_io_channel_unref(channel); // the watch holds it

    std::vector<std::string> args{argv[0]};
    args.insert(args.end(), argv + 2, argv + argc);
    vantel::App app(std::move(args), vantel::page_host::kPageAssets);
    return app.run();
}
