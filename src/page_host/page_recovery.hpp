// Brings the pages back when their web process ends (a crash, a kill, the memory limit) or stops
// answering: the windows are put in a safe state and each page is loaded again, which rebuilds
// itself from the stored token and the next answers of the service.
#pragma once

#include "backoff.hpp"
#include "desktop/window_set.hpp"
#include "glib_ptr.hpp"
#include "signal.hpp"

#include <webkit2/webkit2.h>

#include <chrono>
#include <list>
#include <string>

namespace vantel::page_host {

class PageRecovery {
  public:
    // A web process that WebKit finds unresponsive for this long is ended, and its pages are
    // loaded again like after a crash. Long enough for a page busy with one large answer (a
    // 10 000-request list takes well under a second), short enough that a code asked during a
    // hang still shows within half a minute.
    static constexpr std::chrono::seconds kHangLimit{10};
    // How often WebKit is made to check that the web process answers (see on_probe): a hang is
    // noticed within this plus WebKit's own 3 s, so ended within 15 s.
    static constexpr std::chrono::seconds kProbeInterval{2};

    PageRecovery(const desktop::WindowSet& windows, std::string page_url);
    ~PageRecovery();
    PageRecovery(const PageRecovery&) = delete;
    PageRecovery& operator=(const PageRecovery&) = delete;

    // Follows the web process of the window labelled `label`. UI thread only.
    void watch(const std::string& label, WebKitWebView* view);

  private:
    struct Watched {
        PageRecovery* owner = nullptr;
        std::string label;
        WebKitWebView* view = nullptr;
        SignalConnection terminated;
        SignalConnection responsiveness;
        AttachedSourcePtr reload;
        Backoff backoff; // of reloads
    };
    static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                              Watched* page);
    static void on_responsiveness(WebKitWebView* view, GParamSpec*, Watched* page);
    static gboolean on_reload(gpointer data);
    static gboolean on_hang_limit(gpointer data);
    static gboolean on_probe(gpointer data);
    void make_safe(const Watched& page);
    // The first watched view whose web process WebKit finds unresponsive, or null.
    Watched* unresponsive();

    const desktop::WindowSet& windows_;
    std::string page_url_;
    std::list<Watched> pages_;
    // Runs while a web process is unresponsive. The views share one web process: one timer,
    // one termination.
    AttachedSourcePtr hang_timer_;
    AttachedSourcePtr probe_timer_;
};

// The reason WebKit gives for an ended web process, in words for the log.
const char* termination_reason_text(WebKitWebProcessTerminationReason reason);

} // namespace vantel::page_host
