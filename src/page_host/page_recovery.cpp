#include "page_host/page_recovery.hpp"

#include "desktop/window_ops.hpp"
#include "identity.hpp"
#include "log.hpp"
#include "stop_signals.hpp"
#include "token_store.hpp"

namespace vantel::page_host {

const char* termination_reason_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "exceeded the memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "terminated by the program";
    }
    return "ended";
}

namespace {

// A one-shot timer on the UI loop, taken off the loop when the result goes.
AttachedSourcePtr ui_timeout(std::chrono::milliseconds delay, GSourceFunc callback, gpointer data) {
    AttachedSourcePtr timer(g_timeout_source_new(static_cast<guint>(delay.count())));
    g_source_set_callback(timer.get(), callback, data, nullptr);
    g_source_attach(timer.get(), nullptr);
    return timer;
}

} // namespace

PageRecovery::PageRecovery(const desktop::WindowSet& windows, std::string page_url)
    : windows_(windows), page_url_(std::move(page_url)) {
    probe_timer_ = ui_timeout(kProbeInterval, &PageRecovery::on_probe, this);
}

PageRecovery::~PageRecovery() = default;

void PageRecovery::watch(const std::string& label, WebKitWebView* view) {
    auto& page = pages_.emplace_back();
    page.owner = this;
    page.label = label;
    page.view = view;
    page.terminated = connect(view, "web-process-terminated", &on_terminated, &page);
    page.responsiveness =
        connect(view, "notify::is-web-process-responsive", &on_responsiveness, &page);
}

void PageRecovery::make_safe(const Watched& page) {
    if (page.label != identity::kMainLabel) return;
    GtkWindow* main = windows_.find(identity::kMainLabel);
    if (!main) return;
    // A window kept above everything with a code that no longer changes must not stay on top
    // of the till: leave code mode as the page itself would. The reloaded page shows the code
    // again if its request is still waiting.
    if (desktop::kept_above(main)) desktop::ocultar_popup(windows_);
    // An unpaired screen shows its pairing form, as at start.
    if (!leer_token()) desktop::show_main_sequence(windows_);
}

void PageRecovery::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                 Watched* page) {
    if (stop_signals::received()) {
        // The whole process group was told to stop: the web process went with it, and the
        // program ends as soon as the loop takes its own signal. Nothing to bring back.
        log::record(log::Level::Note, "web-process",
                    "the web process of window " + page->label + " ended with the program",
                    {{"VANTEL_WINDOW", page->label}});
        return;
    }
    const auto delay = page->backoff.on_death(Backoff::Clock::now());
    const std::string ms = std::to_string(delay.count());
    log::record(log::Level::Warning, "web-process",
                "the web process of window " + page->label + " " + termination_reason_text(reason) +
                    "; reloading in " + ms + " ms",
                {{"VANTEL_WINDOW", page->label},
                 {"VANTEL_REASON", termination_reason_text(reason)},
                 {"VANTEL_RELOAD_MS", ms}});
    page->owner->make_safe(*page);
    page->reload = ui_timeout(delay, &PageRecovery::on_reload, page);
}

gboolean PageRecovery::on_reload(gpointer data) {
    auto& page = *static_cast<Watched*>(data);
    page.reload.reset();
    log::record(log::Level::Note, "web-process", "window " + page.label + ": page loaded again",
                {{"VANTEL_WINDOW", page.label}});
    webkit_web_view_load_uri(page.view, page.owner->page_url_.c_str());
    return G_SOURCE_REMOVE;
}

PageRecovery::Watched* PageRecovery::unresponsive() {
    for (auto& page : pages_)
        if (!webkit_web_view_get_is_web_process_responsive(page.view)) return &page;
    return nullptr;
}

void PageRecovery::on_responsiveness(WebKitWebView*, GParamSpec*, Watched* page) {
    // Every view of the process reports the change; the first report arms or disarms.
    PageRecovery& self = *page->owner;
    if (self.unresponsive()) {
        if (self.hang_timer_) return;
        log::record(log::Level::Note, "web-process-hung",
                    "the web process does not respond; it is ended unless it does within " +
                        std::to_string(kHangLimit.count()) + " s");
        self.hang_timer_ = ui_timeout(kHangLimit, &PageRecovery::on_hang_limit, &self);
    } else if (self.hang_timer_) {
        log::record(log::Level::Note, "web-process-hung", "the web process responds again");
        self.hang_timer_.reset();
    }
}

gboolean PageRecovery::on_probe(gpointer data) {
    // WebKit times the web process's answer to a stop request and reports it unresponsive
    // after a few seconds without one; on its own it checks a hidden view only every few
    // minutes. Our pages load nothing once loaded (the service is reached through the bridge),
    // so a stop there only asks for that answer. A view busy loading is left alone.
    for (auto& page : static_cast<PageRecovery*>(data)->pages_) {
        if (!webkit_web_view_is_loading(page.view)) {
            webkit_web_view_stop_loading(page.view);
            break; // one web process for all views
        }
    }
    return G_SOURCE_CONTINUE;
}

gboolean PageRecovery::on_hang_limit(gpointer data) {
    PageRecovery& self = *static_cast<PageRecovery*>(data);
    self.hang_timer_.reset();
    Watched* page = self.unresponsive();
    if (!page) return G_SOURCE_REMOVE;
    const std::string seconds = std::to_string(kHangLimit.count());
    log::record(log::Level::Warning, "web-process-hung",
                "the web process has not responded for " + seconds + " s; ending it",
                {{"VANTEL_WINDOW", page->label}});
    // Both views lose the process; each one's page is reloaded from web-process-terminated.
    webkit_web_view_terminate_web_process(page->view);
    return G_SOURCE_REMOVE;
}

} // namespace vantel::page_host
