#include "page_host/page_recovery.hpp"

#include "base/identity.hpp"
#include "base/log.hpp"
#include "desktop/window_ops.hpp"
#include "screen/token_store.hpp"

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

gboolean on_reload(PageView* data) {
    auto& page = *data;
    (void)page.recovery.reload.release(); // this source ends here
    log::record(log::Level::Note, "web-process", "window " + page.label + ": page loaded again",
                {{"VANTEL_WINDOW", page.label}});
    page.owner->load(page);
    return G_SOURCE_REMOVE;
}

} // namespace

void make_safe(const desktop::WindowSet& windows, const PageView& page) {
    if (page.label != identity::kMainLabel) return;
    GtkWindow* main = windows.find(identity::kMainLabel);
    if (!main) return;
    // A window kept above everything with a code that no longer changes must not stay on top
    // of the till: leave code mode as the page itself would (also a code waiting hidden behind a
    // locked session). The reloaded page shows the code again if its request is still waiting.
    if (desktop::kept_above(main) || desktop::in_code_mode()) desktop::ocultar_popup(windows);
    // An unpaired screen shows its pairing form, as at start.
    if (!leer_token()) desktop::show_main_sequence(windows);
}

void reload_after(PageView& page, std::chrono::milliseconds delay) {
    // Taken off the loop when the record lets go of it.
    page.recovery.reload = add_timeout<&on_reload>(delay, &page);
}

} // namespace vantel::page_host
