// One record per web view: its window, what the page bridge keeps for its page and what brings
// the page back when its web process ends or hangs, all in one place. PageViews owns the records
// and finds a window by its label; the one handler of a dead web process is here, and it does
// the bridge's part and the recovery's part in a stated order.
#pragma once

#include "base/backoff.hpp"
#include "base/glib_ptr.hpp"
#include "base/log.hpp"
#include "base/signal.hpp"
#include "desktop/overlays/pulse_ring.hpp"
#include "desktop/threads/serial_worker.hpp"
#include "desktop/window_set.hpp"
#include "page_host/page_traffic.hpp"
#include "page_host/recovery_rules.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantel::page_host {

class Bridge;
class PageViews;

struct PageView {
    PageViews* owner = nullptr;
    std::string label;
    // Null until the view is made (PageViews::place): the view is made with the bridge's
    // content manager for this record.
    GtkWindow* window = nullptr;   // owned by GTK's toplevel list; never destroyed while we run
    WebKitWebView* view = nullptr; // owned by its window

    // What the page bridge keeps for the page (page_host/bridge.*). The HTTP facility carries
    // the page's requests under keys made of the label and the page's own request id: the
    // bridge cancels them all by that label.
    struct BridgeState {
        Bridge* host = nullptr; // the bridge serving the page; set with its content manager
        desktop::PulseRing* ring = nullptr; // the view's status-dot pulse, where it has one
        bool loaded = false;
        std::deque<std::string> pending; // scripts of events not yet delivered
        // The page's log records: a burst of 20, then one every 3 s; kept across reloads.
        log::RateLimit records{20, 3 * G_USEC_PER_SEC};
        // The page's window commands, run one after the other off the UI thread. Stopped, the
        // running one waited for, before any record goes (~PageViews).
        std::optional<desktop::SerialWorker> commands{std::in_place};
        // Handlers that reach this page.
        std::vector<SignalConnection> connections;
    } bridge;

    // What brings the page back after its web process ended (page_host/page_recovery.*).
    struct RecoveryState {
        // The page loaded again once the back-off delay is over; before that, the wait for a
        // stop signal (kStopSignalGrace) after its web process ended, for `death_reason`.
        SourceId reload;
        WebKitWebProcessTerminationReason death_reason = WEBKIT_WEB_PROCESS_CRASHED;
        Backoff backoff;     // of reloads
        SourceId load_limit; // while a load asked for has not finished (PageViews::load)
        // The page-load limit's count, and the progress seen at its last look.
        std::optional<LoadWatch> load_watch;
        double load_progress = 0;
        unsigned long long load_cpu = 0;
        bool load_event = false;  // a load event came since the last look
        bool load_failed = false; // the load that finishes next failed (or was given up)
        bool loaded = false;      // the last load asked for has finished
        bool held = false;        // a load asked for waits for the first page's (PageViews::load)
    } recovery;

    // The handlers that follow the view's web process (PageViews::watch): its end, and whether
    // it answers. Empty while the view is not watched.
    std::vector<SignalConnection> web_process;
};

class PageViews final : public desktop::WindowSet {
  public:
    // A web process that WebKit finds unresponsive for this long is ended, and its pages are
    // loaded again like after a crash. Long enough for a page busy with one large answer (a
    // 10 000-request list takes well under a second), short enough that a code asked during a
    // hang still shows within half a minute: its answer is probed within ProbePlan::kOwedGrace,
    // WebKit gives up on the probe after its own 3 s, so the process is ended about 14 s after
    // the answer came.
    static constexpr auto kHangLimit = page_host::kHangLimit;

    // A page asked to load that has not finished loading after this long: a supervised screen
    // ends, so that its parent starts it afresh; one that runs alone loads the page again, its
    // web process ended first. Our pages are local files that load in a second or two. What is
    // left for this limit is a web process that WebKit ends without a word to us (for reasons
    // it does not report, like the one `load` avoids), after which it loads nothing more for a
    // hidden view.
    static constexpr auto kLoadLimit = page_host::kLoadLimit;

    // How long a web process's end waits for a stop signal before it is taken for a crash. A
    // stop sent to the whole process group ends the web process too; the program's own signal
    // may be taken by another of its threads, whose handler can run after the loop has heard of
    // the web process's end (seen on a loaded machine). A real crash is reloaded this much later.
    static constexpr auto kStopSignalGrace = page_host::kStopSignalGrace;

    // `page_url`: what each page is loaded from (`load`).
    explicit PageViews(std::string page_url, std::chrono::milliseconds load_limit = kLoadLimit);
    ~PageViews();
    PageViews(const PageViews&) = delete;
    PageViews& operator=(const PageViews&) = delete;

    // A new record for the view labelled `label`, before the view itself is made. UI thread.
    PageView& add(std::string label);
    // The record's window and view, made: the window is found by its label from now on.
    // UI thread.
    void place(PageView& page, GtkWindow* window, WebKitWebView* view);
    // Follows the web process of the record's view (placed): when it ends, and whether it still
    // answers. UI thread.
    void watch(PageView& page);
    // Loads the page into the record's view and watches the load until it finishes (the load
    // limit). At start, and whenever the page is loaded again. UI thread.
    //
    // The views share one web process, and a page other than the first is loaded only once the
    // first page has finished loading (until then its load is held, and asked for then).
    // WebKit's network process refuses a web process whose document asks about cookies for a
    // site before the UI process has told it that the web process may use that site: it has
    // WebKit end the web process, which WebKit does not report to us and after which a hidden
    // view stays blank. The first page's load tells it before the page is sent; the load of a
    // second view in the same process can lose that race when the machine is busy (about one
    // start in 150 with eight screens starting while a build ran). Once the first page has
    // loaded, the site is known for the process, whatever the order.
    void load(PageView& page);

    // The window labelled `label`, or null. Any thread (page commands look windows up from
    // their worker threads while the windows are still being made).
    GtkWindow* find(std::string_view label) const override;

    // What the bridge tells of the pages' traffic, for the hang watch's probes; lives as long as
    // this.
    std::weak_ptr<const PageTrafficListener> traffic_listener() const { return traffic_; }

    // Every record, in the order they were added. UI thread.
    std::list<PageView>& all() { return pages_; }

  private:
    static void on_web_process_terminated(WebKitWebView* view,
                                          WebKitWebProcessTerminationReason reason, PageView* page);
    static void on_responsiveness(WebKitWebView* view, GParamSpec*, PageView* page);
    static gboolean on_death_settled(PageView* page);
    static gboolean on_hang_limit(PageViews* self);
    static gboolean on_probe(PageViews* self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, PageView* page);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char*, GError*, PageView* page);
    static gboolean on_load_limit(PageView* page);
    static void on_mapped(WebKitWebView*, PageView* page);
    void on_traffic(PageTraffic what);
    // (Re)arms the probe timer for the plan's next probe, unless it already fires sooner.
    void plan_probe();
    // Asks WebKit to check that the web process answers.
    void probe();
    // Whether a watched view is on screen.
    bool shown() const;
    // The first watched view whose web process WebKit finds unresponsive, or null.
    PageView* unresponsive();

    std::string page_url_;
    std::chrono::milliseconds load_limit_;
    // Taken by add and place, and by find: only the UI thread changes the list.
    mutable std::mutex mutex_;
    std::list<PageView> pages_;
    // The views share one web process: one probe, and one hang timer while it is unresponsive
    // (one termination).
    SourceId hang_timer_;
    ProbePlan plan_;
    SourceId probe_timer_;
    ProbePlan::Time probe_timer_due_;
    std::shared_ptr<const PageTrafficListener> traffic_;
};

} // namespace vantel::page_host
