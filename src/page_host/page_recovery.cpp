#include "page_host/page_recovery.hpp"

#include "desktop/window_ops.hpp"
#include "identity.hpp"
#include "log.hpp"
#include "token_store.hpp"

#include <algorithm>

namespace vantel::page_host {

std::chrono::milliseconds ReloadBackoff::on_death(Clock::time_point now) {
    while (!deaths_.empty() && now - deaths_.front() >= kWindow)
        deaths_.pop_front();
    deaths_.push_back(now);
    if (static_cast<int>(deaths_.size()) <= kFreeDeaths) {
        level_ = 0;
        return std::chrono::milliseconds(0);
    }
    const std::chrono::milliseconds delay =
        std::min<std::chrono::milliseconds>(kFirstDelay * (1L << std::min(level_, 16)), kMaxDelay);
    ++level_;
    return delay;
}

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

PageRecovery::PageRecovery(const desktop::WindowSet& windows, std::string page_url)
    : windows_(windows), page_url_(std::move(page_url)) {}

PageRecovery::~PageRecovery() {
    for (auto& page : pages_) {
        if (page.reload_source) g_source_remove(page.reload_source);
        if (page.handler) g_signal_handler_disconnect(page.view, page.handler);
    }
}

void PageRecovery::watch(const std::string& label, WebKitWebView* view) {
    auto& page = pages_.emplace_back();
    page.owner = this;
    page.label = label;
    page.view = view;
    page.handler =
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(&on_terminated), &page);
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
                                 gpointer data) {
    auto& page = *static_cast<Watched*>(data);
    const auto delay = page.backoff.on_death(ReloadBackoff::Clock::now());
    const std::string ms = std::to_string(delay.count());
    log::record(log::Level::Warning, "web-process",
                "the web process of window " + page.label + " " + termination_reason_text(reason) +
                    "; reloading in " + ms + " ms",
                {{"VANTEL_WINDOW", page.label},
                 {"VANTEL_REASON", termination_reason_text(reason)},
                 {"VANTEL_RELOAD_MS", ms}});
    page.owner->make_safe(page);
    if (page.reload_source) g_source_remove(page.reload_source);
    page.reload_source =
        g_timeout_add(static_cast<guint>(delay.count()), &PageRecovery::on_reload, &page);
}

gboolean PageRecovery::on_reload(gpointer data) {
    auto& page = *static_cast<Watched*>(data);
    page.reload_source = 0;
    log::record(log::Level::Note, "web-process", "window " + page.label + ": page loaded again",
                {{"VANTEL_WINDOW", page.label}});
    webkit_web_view_load_uri(page.view, page.owner->page_url_.c_str());
    return G_SOURCE_REMOVE;
}

} // namespace vantel::page_host
