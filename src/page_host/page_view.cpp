#include "page_host/page_view.hpp"

#include "desktop/threads/ui_queue.hpp"
#include "page_host/bridge.hpp"
#include "page_host/page_recovery.hpp"
#include "screen/end_signal_seen.hpp"
#include "screen/supervised.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace vantel::page_host {
namespace {

bool watched(const PageView& page) {
    return !page.web_process.empty();
}

// The program ends as soon as the loop takes its own stop signal.
void note_ended_with_the_program(const PageView& page) {
    log::record(log::Level::Note, "web-process",
                "the web process of window " + page.label + " ended with the program",
                {{"VANTEL_WINDOW", page.label}});
}

} // namespace

PageViews::PageViews(std::string page_url, std::chrono::milliseconds load_limit)
    : page_url_(std::move(page_url)), load_limit_(load_limit), plan_(ProbePlan::Clock::now()),
      traffic_(std::make_shared<const PageTrafficListener>(
          [this](PageTraffic what) { on_traffic(what); })) {}

PageViews::~PageViews() {
    // First, nothing of ours is called any more: no handler, no timer, no word of the traffic.
    traffic_.reset();
    probe_timer_.reset();
    hang_timer_.reset();
    for (auto& page : pages_) {
        page.web_process.clear();
        page.bridge.connections.clear();
        page.recovery.reload.reset();
        page.recovery.load_limit.reset();
    }
    // Then the window commands: the running ones end while every window can still be found
    // (they look windows up here), the ones not started are dropped. The records go after.
    for (auto& page : pages_)
        page.bridge.commands.reset();
}

PageView& PageViews::add(std::string label) {
    desktop::expect_ui_thread();
    std::lock_guard lock(mutex_);
    auto& page = pages_.emplace_back();
    page.owner = this;
    page.label = std::move(label);
    return page;
}

void PageViews::place(PageView& page, GtkWindow* window, WebKitWebView* view) {
    desktop::expect_ui_thread();
    std::lock_guard lock(mutex_);
    page.window = window;
    page.view = view;
}

GtkWindow* PageViews::find(std::string_view label) const {
    std::lock_guard lock(mutex_);
    for (const auto& page : pages_)
        if (page.label == label) return page.window;
    return nullptr;
}

void PageViews::watch(PageView& page) {
    desktop::expect_ui_thread();
    page.web_process.push_back(
        connect(page.view, "web-process-terminated", &PageViews::on_web_process_terminated, &page));
    page.web_process.push_back(connect(page.view, "notify::is-web-process-responsive",
                                       &PageViews::on_responsiveness, &page));
    page.web_process.push_back(connect(page.view, "map", &PageViews::on_mapped, &page));
    page.web_process.push_back(
        connect(page.view, "load-changed", &PageViews::on_load_changed, &page));
    page.web_process.push_back(
        connect(page.view, "load-failed", &PageViews::on_load_failed, &page));
    plan_probe();
}

void PageViews::load(PageView& page) {
    desktop::expect_ui_thread();
    page.recovery.loaded = false;
    page.recovery.load_limit.reset();
    const bool first = &page == &pages_.front();
    page.recovery.held = !first && !pages_.front().recovery.loaded;
    if (page.recovery.held) return; // asked for when the first page has loaded
    webkit_web_view_load_uri(page.view, page_url_.c_str());
    page.recovery.load_watch.emplace(load_limit_, LoadWatch::Clock::now());
    page.recovery.load_progress = 0;
    page.recovery.load_cpu = children_cpu_ticks();
    page.recovery.load_event = false;
    page.recovery.load_limit = add_timeout<&PageViews::on_load_limit>(LoadWatch::kTick, &page);
}

void PageViews::on_load_changed(WebKitWebView*, WebKitLoadEvent event, PageView* page) {
    page->recovery.load_event = true; // progress, for the page-load limit
    if (event != WEBKIT_LOAD_FINISHED) return;
    // A load given up for the next one (or failed) also finishes: the page is not there yet.
    if (std::exchange(page->recovery.load_failed, false)) return;
    page->recovery.load_limit.reset();
    page->recovery.loaded = true;
    PageViews& self = *page->owner;
    if (page != &self.pages_.front()) return;
    for (auto& other : self.pages_)
        if (other.recovery.held) self.load(other);
}

gboolean PageViews::on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error,
                                   PageView* page) {
    page->recovery.load_failed = true;
    // A load given up for the next one says nothing worth a line.
    if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        log::record(log::Level::Note, "page-load",
                    "the page of window " + page->label + " failed to load (" + (uri ? uri : "") +
                        "): " + error->message,
                    {{"VANTEL_WINDOW", page->label}});
    return FALSE; // WebKit's own handling goes on
}

gboolean PageViews::on_load_limit(PageView* page) {
    // Progress since the last look: a load event, the page's estimated progress, the web
    // processes at work.
    auto& r = page->recovery;
    const double progress = webkit_web_view_get_estimated_load_progress(page->view);
    const unsigned long long cpu = children_cpu_ticks();
    const bool moved = std::exchange(r.load_event, false) || progress > r.load_progress ||
                       cpu >= r.load_cpu + LoadWatch::kWorkingTicks;
    r.load_progress = std::max(r.load_progress, progress);
    r.load_cpu = cpu;
    if (!r.load_watch || !r.load_watch->tick(LoadWatch::Clock::now(), moved))
        return G_SOURCE_CONTINUE;
    const auto limit = r.load_watch->limit();
    const std::string seconds =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    const std::string missed = "the page of window " + page->label +
                               " has not loaded, with no progress for " + seconds + " s; ";
    if (supervisor::supervised()) {
        // A start on a starved machine may stall a while at a time: waited out, with a longer
        // limit each time, before the screen is started afresh.
        if (r.load_watch->firings() < LoadWatch::kPatientFirings) {
            r.load_watch->fired();
            log::record(log::Level::Note, "page-load",
                        missed + "waiting up to " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               r.load_watch->limit())
                                               .count()) +
                            " s more",
                        {{"VANTEL_WINDOW", page->label}});
            return G_SOURCE_CONTINUE;
        }
        (void)r.load_limit.release(); // this source ends here
        log::record(log::Level::Warning, "page-load",
                    missed + "ending the screen, which is started afresh",
                    {{"VANTEL_WINDOW", page->label}});
        kill(getpid(), SIGKILL); // no core: nothing in it to learn from
        return G_SOURCE_REMOVE;
    }
    (void)r.load_limit.release(); // this source ends here
    log::record(log::Level::Warning, "page-load", missed + "loading it again",
                {{"VANTEL_WINDOW", page->label}});
    // A web process that never started, or never answered, is ended; with none there, nothing
    // else comes of it, so the page is loaded here too.
    webkit_web_view_terminate_web_process(page->view);
    page->owner->load(*page);
    return G_SOURCE_REMOVE;
}

// The one handler of a dead web process; each view of the process runs it for its own page.
// Its steps come in this order:
//   1. the page's HTTP requests are cancelled (the dead document takes no answer), and events
//      wait for the document loaded next;
//   2. the windows are made safe;
//   3. the page is loaded again, after the back-off delay.
// When a stop signal has come, the whole process group is ending: the web process went with
// it, so step 1 alone is done and nothing is brought back. Steps 2 and 3 wait kStopSignalGrace
// for such a signal.
void PageViews::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          PageView* page) {
    desktop::expect_ui_thread();
    // The reload below watches its own load, after the back-off delay.
    page->recovery.load_limit.reset();
    page->recovery.loaded = false;
    // 1.
    if (page->bridge.host) page->bridge.host->page_gone(*page);
    if (end_signal_seen::received()) {
        note_ended_with_the_program(*page);
        return;
    }
    page->recovery.death_reason = reason;
    page->recovery.reload = add_timeout<&PageViews::on_death_settled>(kStopSignalGrace, page);
}

gboolean PageViews::on_death_settled(PageView* page) {
    (void)page->recovery.reload.release(); // this source ends here
    if (end_signal_seen::received()) {
        note_ended_with_the_program(*page);
        return G_SOURCE_REMOVE;
    }
    const WebKitWebProcessTerminationReason reason = page->recovery.death_reason;
    const auto delay = page->recovery.backoff.on_death(Backoff::Clock::now());
    const std::string ms = std::to_string(delay.count());
    log::record(log::Level::Warning, "web-process",
                "the web process of window " + page->label + " " + termination_reason_text(reason) +
                    "; reloading in " + ms + " ms",
                {{"VANTEL_WINDOW", page->label},
                 {"VANTEL_REASON", termination_reason_text(reason)},
                 {"VANTEL_RELOAD_MS", ms}});
    // 2.
    make_safe(*page->owner, *page);
    // 3.
    reload_after(*page, delay);
    return G_SOURCE_REMOVE;
}

PageView* PageViews::unresponsive() {
    for (auto& page : pages_)
        if (watched(page) && !webkit_web_view_get_is_web_process_responsive(page.view))
            return &page;
    return nullptr;
}

void PageViews::on_responsiveness(WebKitWebView*, GParamSpec*, PageView* page) {
    // Every view of the process reports the change; the first report arms or disarms.
    PageViews& self = *page->owner;
    if (self.unresponsive()) {
        if (self.hang_timer_) return;
        log::record(log::Level::Note, "web-process-hung",
                    "the web process does not respond; it is ended unless it does within " +
                        std::to_string(kHangLimit.count()) + " s");
        self.hang_timer_ = add_timeout<&PageViews::on_hang_limit>(kHangLimit, &self);
    } else if (self.hang_timer_) {
        log::record(log::Level::Note, "web-process-hung", "the web process responds again");
        self.hang_timer_.reset();
    }
}

void PageViews::on_traffic(PageTraffic what) {
    if (!traffic_) return; // going
    const auto now = ProbePlan::Clock::now();
    if (what == PageTraffic::Heard) {
        plan_.heard(now); // only ever puts the next probe off: the timer finds out when it fires
        return;
    }
    plan_.handed(now);
    plan_probe();
}

void PageViews::on_mapped(WebKitWebView*, PageView* page) {
    page->owner->plan_probe();
}

bool PageViews::shown() const {
    for (const auto& page : pages_)
        if (watched(page) && gtk_widget_get_mapped(GTK_WIDGET(page.view))) return true;
    return false;
}

void PageViews::plan_probe() {
    const auto now = ProbePlan::Clock::now();
    const auto due = plan_.due(shown());
    if (probe_timer_ && probe_timer_due_ <= due) return;
    // Never later than the quiet interval, whatever the clock did; never a busy loop either.
    const auto delay = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(due - now),
                                  std::chrono::milliseconds{1}, ProbePlan::kHiddenInterval);
    probe_timer_due_ = now + delay;
    probe_timer_ = add_timeout<&PageViews::on_probe>(delay, this);
}

gboolean PageViews::on_probe(PageViews* data) {
    PageViews& self = *data;
    (void)self.probe_timer_.release(); // this source ends here
    const auto now = ProbePlan::Clock::now();
    // A message from the page since the timer was set may have put the probe off.
    if (now >= self.plan_.due(self.shown())) {
        self.probe();
        self.plan_.probed(now);
    }
    self.plan_probe();
    return G_SOURCE_REMOVE;
}

void PageViews::probe() {
    // WebKit times the web process's answer to a stop request and reports it unresponsive
    // after a few seconds without one; on its own it checks a hidden view only every few
    // minutes. Our pages load nothing once loaded (the service is reached through the bridge),
    // so a stop there only asks for that answer. A view busy loading is left alone.
    for (auto& page : pages_) {
        if (watched(page) && !webkit_web_view_is_loading(page.view)) {
            webkit_web_view_stop_loading(page.view);
            break; // one web process for all views
        }
    }
}

gboolean PageViews::on_hang_limit(PageViews* data) {
    PageViews& self = *data;
    (void)self.hang_timer_.release(); // this source ends here
    PageView* page = self.unresponsive();
    if (!page) return G_SOURCE_REMOVE;
    // A page whose load still shows progress is the page-load limit's to judge: a starved
    // machine answers late while it loads, and ending its web process starts it over.
    for (auto& p : self.pages_)
        if (p.recovery.load_limit && p.recovery.load_watch &&
            p.recovery.load_watch->still() < kHangLimit) {
            self.hang_timer_ = add_timeout<&PageViews::on_hang_limit>(kHangLimit, &self);
            return G_SOURCE_REMOVE;
        }
    const std::string seconds = std::to_string(kHangLimit.count());
    log::record(log::Level::Warning, "web-process-hung",
                "the web process has not responded for " + seconds + " s; ending it",
                {{"VANTEL_WINDOW", page->label}});
    // Both views lose the process; each one's page is reloaded from web-process-terminated.
    webkit_web_view_terminate_web_process(page->view);
    return G_SOURCE_REMOVE;
}

} // namespace vantel::page_host
