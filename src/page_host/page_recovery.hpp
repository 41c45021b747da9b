// Brings the pages back when their web process ends (a crash, a kill, the memory limit) or stops
// answering: the windows are put in a safe state and each page is loaded again, which rebuilds
// itself from the stored token and the next answers of the service. The steps, each on one
// view's record; PageViews runs them in their order when the web process ends.
#pragma once

#include "desktop/window_set.hpp"
#include "page_host/page_view.hpp"

#include <webkit2/webkit2.h>

#include <chrono>

namespace vantel::page_host {

// The reason WebKit gives for an ended web process, in words for the log.
const char* termination_reason_text(WebKitWebProcessTerminationReason reason);

// Puts the windows in a safe state after `page`'s web process ended: a code that no longer
// changes leaves the front, and an unpaired screen shows its pairing form. UI thread.
void make_safe(const desktop::WindowSet& windows, const PageView& page);

// Loads the page again in its view once `delay` is over (the record's reload timer). UI thread.
void reload_after(PageView& page, std::chrono::milliseconds delay);

} // namespace vantel::page_host
