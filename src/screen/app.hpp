// The application: owns the facilities, the windows and the start-up step; runs the loop.
#pragma once

#include "base/glib_ptr.hpp"
#include "desktop/network_watch.hpp"
#include "desktop/overlays/caret_rest.hpp"
#include "desktop/overlays/pulse_ring.hpp"
#include "desktop/screen_wake.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/tray.hpp"
#include "page_host/app_scheme.hpp"
#include "page_host/asset_table.hpp"
#include "page_host/bridge.hpp"
#include "page_host/http_facility.hpp"
#include "page_host/page_view.hpp"
#include "screen/program_update.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vantel {

// Whether the process arguments carry the hidden-start flag (exactly "--oculto").
bool has_hidden_flag(const std::vector<std::string>& args);

class App {
  public:
    // `argv`: the whole command line, program path first.
    App(std::vector<std::string> argv, const page_host::AssetTable& assets);
    ~App();
    // Runs until "Salir"; returns the exit status. Failures to start abort the process.
    int run();
    // After `run`: whether it ended because its supervising parent is gone, and whether a launch
    // refused meanwhile asked to see the main window.
    bool ended_for_parent() const { return rejoin_parent_; }
    bool shown_asked() const { return shown_asked_; }

  private:
    void startup_step();
    // The web context, the bridge and the views' settings, before the first window.
    void create_engine();
    // The window of kWindowSet[index] with its web view, realised and hidden, loading the page.
    void create_window(std::size_t index);
    // What follows the main window's show: the other window, start at login, the tray.
    void finish_start();
    void quit();
    // Ends the screen for its parent to run the new program files (program_update.hpp).
    void restart_into_new_build();
    static gboolean on_beat(App* self);
    static gboolean on_parent_pipe_error(gint fd, GIOCondition condition, gpointer self);
    // The supervising parent is gone: ends the main loop, for `rejoin_parent`.
    void parent_gone();
    static gboolean on_end_signal(gpointer signum);
    static gboolean on_start(App* self);

    // First, so gone last: a stop signal that comes while the rest is torn down is taken by
    // these (and ignored) instead of ending the process half-way.
    std::vector<SourceId> end_signals_;
    std::vector<std::string> argv_;
    const page_host::AssetTable& assets_;
    std::vector<std::string> autostart_args_;
    std::unique_ptr<desktop::SingleInstance> single_instance_;
    GRef<GDBusConnection> session_bus_; // the shared one; null without a session bus
    // Outlives the page views, whose window commands' worker threads may still be asking it.
    std::unique_ptr<desktop::ScreenWake> screen_wake_;
    std::unique_ptr<page_host::HttpFacility> http_;
    // The main view's status-dot pulse; outlives the page views and the bridge, which draw
    // with it.
    std::unique_ptr<desktop::PulseRing> pulse_ring_;
    std::unique_ptr<page_host::Bridge> bridge_;
    // Tells the pages when the network goes and comes back; gone before the bridge it calls.
    std::unique_ptr<desktop::NetworkWatch> network_;
    // One record per web view: its window, its page's bridge state and recovery state. Gone
    // before the bridge it calls.
    page_host::PageViews views_{page_host::kPageUrl};
    std::unique_ptr<desktop::Tray> tray_;
    std::unique_ptr<desktop::CaretRest> caret_rest_; // the main window's
    GRef<WebKitWebContext> context_;
    GRef<WebKitSettings> settings_;
    WebKitWebView* first_view_ = nullptr; // owned by its window
    SourceId start_source_;               // the start-up step, until it runs
    SourceId beat_source_;                // tells the supervising parent the main loop runs
    std::unique_ptr<program_update::Watch> update_watch_; // new program files from an upgrade
    SourceId parent_watch_;                               // the pipe to the parent, for its end
    bool rejoin_parent_ = false;
    std::atomic<bool> shown_asked_{false}; // a launch refused meanwhile asked to see the window
};

// Prints "<prefix><detail>" on standard error and aborts at once.
[[noreturn]] void fail_start(const std::string& prefix, const std::string& detail);

} // namespace vantel
