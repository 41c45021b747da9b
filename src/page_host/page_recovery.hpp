// Brings the pages back when their web process ends (a crash, a kill, the memory limit): the
// windows are put in a safe state and each page is loaded again, which rebuilds itself from
// the stored token and the next answers of the service.
#pragma once

#include "desktop/window_set.hpp"
#include "glib_ptr.hpp"

#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <list>
#include <string>

namespace vantel::page_host {

// How long to wait before loading a page again after its web process ended. The first deaths
// in a minute reload at once; a process that keeps dying is reloaded with a growing delay
// instead of in a loop.
class ReloadBackoff {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr int kFreeDeaths = 3; // deaths within kWindow reloaded at once
    static constexpr std::chrono::milliseconds kFirstDelay{2000};
    static constexpr std::chrono::milliseconds kMaxDelay{60000};

    // Records a death at `now` and gives the delay before the reload.
    std::chrono::milliseconds on_death(Clock::time_point now);

  private:
    std::deque<Clock::time_point> deaths_; // within the last kWindow
    int level_ = 0;                        // doublings of kFirstDelay in force
};

class PageRecovery {
  public:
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
        gulong handler = 0;
        guint reload_source = 0;
        ReloadBackoff backoff;
    };
    static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                              gpointer data);
    static gboolean on_reload(gpointer data);
    void make_safe(const Watched& page);

    const desktop::WindowSet& windows_;
    std::string page_url_;
    std::list<Watched> pages_;
};

// The reason WebKit gives for an ended web process, in words for the log.
const char* termination_reason_text(WebKitWebProcessTerminationReason reason);

} // namespace vantel::page_host
