// Test program: serves the test page in tests/probe through the real app-scheme handler in a
// web view and reports what the page could do under the policy. Built for the tests only.
//
//   csp_probe [--show] [--timeout SECONDS]
//
// Output (exit status 0), one report per line, first the test page itself:
//   inline=blocked file=ran hashed=ran eval=blocked define=ok utf8=ok style=applied
//     inlinestyle=applied storage=ok                      (one line; each key may differ)
//   policy=<the policy in the page's first violation report, or "none">
//   hash=<the test table's script hash>
// then other addresses shown as the document, each with whether a policy governs it:
//   root=<content type> <entry document marker> <csp|nocsp>   (vantel://localhost/)
//   nope=<content type> <entry document marker> <csp|nocsp>   (vantel://localhost/nope)
//   js=<content type> <decoded|raw> <csp|nocsp>               (vantel://localhost/probe.js)
//   css=<content type> <decoded|raw> <csp|nocsp>              (vantel://localhost/probe.css)
//   otherhost=<refused, or what was served>                   (vantel://elsewhere/index.html)
// "hashed" is an inline script whose text is the table's hashed script: the hash admits it.
// Exit status 2 on a bad command line or without a display, 3 when the page does not settle within
// the time limit.

#include "page_host/app_scheme.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/glib_ptr.hpp"

namespace vantel::page_host {
extern const AssetTable kProbeAssets;
}

namespace {

using vantel::GRef;
using vantel::page_host::kProbeAssets;

constexpr const char* kOrigin = PROBE_SERVICE_ORIGIN;

// The first page: markers set by the scripts, the styles and the policy the page saw. Returns
// "" until the document is complete and a blocked script (if any) has been reported.
const std::string kMainReport = std::string(R"JS((() => {
  if (document.readyState !== "complete") return "";
  const v = window.probeViolations;
  if (window.probeInline !== "ran" && v && v.length === 0) return "";
  const said = (flag) => (flag === "ran" ? "ran" : "blocked");
  const doc = document.getElementById("doc");
  const style = getComputedStyle(doc);
  let storage = "error";
  try {
    localStorage.setItem("csp-probe", "1");
    if (localStorage.getItem("csp-probe") === "1") storage = "ok";
  } catch (e) {}
  const utf8 = window.probeUtf8 === true &&
    document.getElementById("utf8").textContent === "se\u00f1al";
  return [
    "inline=" + said(window.probeInline) + " file=" + said(window.probeFile) +
      " hashed=" + said(window.probeHashed) + " eval=" + said(window.probeEval) +
      " define=" + (window.probeOrigin === ")JS") +
                                kOrigin + R"JS(" ? "ok" : "bad") +
      " utf8=" + (utf8 ? "ok" : "bad") +
      " style=" + (style.color === "rgb(1, 2, 3)" ? "applied" : "missing") +
      " inlinestyle=" + (style.marginLeft === "7px" ? "applied" : "missing") +
      " storage=" + storage,
    "policy=" + (v && v.length ? v[0].policy : "none"),
  ].join("\n");
})())JS";

// Whether the shown document is under a policy: evaluated scripts bypass the policy, but an
// eval() they call does not. (The response headers of a custom scheme are not readable
// through WebKitURIResponse, which gives headers for HTTP responses only.)
constexpr const char* kPoliced = R"JS(
  const policed = (() => { try { eval("0"); return "nocsp"; } catch (e) { return "csp"; } })();)JS";

// Wraps a report body: "" until the document is complete, then the body's `report` value
// followed by whether the document is under a policy.
std::string settled(const std::string& body) {
    return std::string(R"JS((() => {
  if (document.readyState !== "complete") return "";)JS") +
           kPoliced + body + R"JS(
  return report + " " + policed;
})())JS";
}

const std::string kDocReport = settled(R"JS(
  const doc = document.getElementById("doc");
  const report = document.contentType + " " + (doc ? doc.textContent : "none");)JS");

// A file shown as the document: decoded when its text is readable.
std::string text_report(const std::string& needle) {
    return settled(R"JS(
  const text = document.body ? document.body.textContent : "";
  const report = document.contentType + " " + (text.includes(")JS" +
                   needle + R"JS(") ? "decoded" : "raw");)JS");
}

struct Step {
    std::string name; // empty for the first page, whose report names its own lines
    std::string url;
    std::string script;
};

struct Probe {
    WebKitWebView* view = nullptr;
    GMainLoop* loop = nullptr;
    std::vector<Step> steps;
    std::size_t step = 0;
    bool load_failed = false;
    std::vector<std::string> lines;
    int exit_code = 0;
};

void start_step(Probe& p);

void finish_step(Probe& p, const std::string& report) {
    const Step& s = p.steps[p.step];
    if (p.load_failed) {
        p.lines.push_back((s.name.empty() ? std::string("main") : s.name) + "=refused");
    } else if (s.name.empty()) {
        p.lines.push_back(report);
        p.lines.push_back("hash=" + std::string(kProbeAssets.script_hash));
    } else {
        p.lines.push_back(s.name + "=" + report);
    }
    ++p.step;
    if (p.step == p.steps.size()) {
        g_main_loop_quit(p.loop);
        return;
    }
    start_step(p);
}

void poll_report(Probe& p);

void on_report(GObject* source, GAsyncResult* result, gpointer data) {
    auto& p = *static_cast<Probe*>(data);
    vantel::GErrorPtr error;
    auto value = GRef<JSCValue>::adopt(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, out(error)));
    std::string report;
    if (value && jsc_value_is_string(value.get())) {
        vantel::GCharPtr text(jsc_value_to_string(value.get()));
        report = text.get();
    }
    if (!report.empty()) {
        finish_step(p, report);
        return;
    }
    // Not settled yet: ask again shortly (the overall time limit ends a page that never does).
    g_timeout_add(
        50,
        [](gpointer d) -> gboolean {
            poll_report(*static_cast<Probe*>(d));
            return G_SOURCE_REMOVE;
        },
        &p);
}

void poll_report(Probe& p) {
    const std::string& script = p.steps[p.step].script;
    webkit_web_view_evaluate_javascript(p.view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, on_report, &p);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& p = *static_cast<Probe*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (p.load_failed) {
        finish_step(p, "");
        return;
    }
    poll_report(p);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer data) {
    static_cast<Probe*>(data)->load_failed = true;
    return TRUE; // no error page: the step reports the refusal itself
}

void start_step(Probe& p) {
    p.load_failed = false;
    webkit_web_view_load_uri(p.view, p.steps[p.step].url.c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "csp_probe: no display\n";
        return 2;
    }
    bool show = false;
    unsigned timeout_s = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--show") {
            show = true;
        } else if (arg == "--timeout" && i + 1 < argc) {
            timeout_s = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::cerr << "usage: csp_probe [--show] [--timeout SECONDS]\n";
            return 2;
        }
    }

    auto context = GRef<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    vantel::page_host::register_app_scheme(context.get(), kProbeAssets, kOrigin);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL); // owned by GTK's toplevel list
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                              nullptr)); // floating: the window takes it
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    if (show) gtk_widget_show_all(window);

    vantel::MainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
    Probe probe;
    probe.view = view;
    probe.loop = loop.get();
    probe.steps = {
        {"", vantel::page_host::kPageUrl, kMainReport},
        {"root", "vantel://localhost/", kDocReport},
        {"nope", "vantel://localhost/nope", kDocReport},
        {"js", "vantel://localhost/probe.js", text_report("probeFile")},
        {"css", "vantel://localhost/probe.css", text_report("rgb(1, 2, 3)")},
        {"otherhost", "vantel://elsewhere/index.html", kDocReport},
    };
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &probe);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &probe);
    g_timeout_add_seconds(
        timeout_s,
        [](gpointer d) -> gboolean {
            auto& p = *static_cast<Probe*>(d);
            std::cerr << "csp_probe: timed out at " << p.steps[p.step].url << "\n";
            p.exit_code = 3;
            g_main_loop_quit(p.loop);
            return G_SOURCE_REMOVE;
        },
        &probe);

    start_step(probe);
    g_main_loop_run(loop.get());

    for (const auto& line : probe.lines)
        std::cout << line << "\n";
    std::cout.flush();
    g_signal_handlers_disconnect_by_data(view, &probe);
    gtk_widget_destroy(window);
    return probe.exit_code;
}
