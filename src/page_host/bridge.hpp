// The host side of the page bridge: one message envelope from the page, one dispatcher, the
// grant checked in one place; events delivered to every window, queued until its page loaded.
#pragma once

#include "desktop/pulse_ring.hpp"
#include "desktop/serial_worker.hpp"
#include "desktop/window_set.hpp"
#include "glib_ptr.hpp"
#include "log.hpp"
#include "page_host/bridge_answers.hpp"
#include "page_host/http_facility.hpp"
#include "signal.hpp"

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <deque>
#include <list>
#include <string>
#include <string_view>
#include <vector>

namespace vantel::page_host {

// The refusal of an envelope whose `tipo` the bridge does not know.
std::string unknown_type_refusal(std::string_view tipo);

class Bridge {
  public:
    Bridge(const desktop::WindowSet& windows, HttpFacility& http, std::string bridge_script);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // A content manager for the window labelled `label`: the label and the bridge script are
    // injected at document start, and the message handler is bound to that label.
    GRef<WebKitUserContentManager> content_manager_for(const std::string& label);
    // Follows the loading of the window's view, so events wait until its page can take them.
    // `ring` (or null: none) draws the page's status dot's pulse over the view, and outlives the
    // bridge.
    void attach_view(const std::string& label, WebKitWebView* view,
                     desktop::PulseRing* ring = nullptr);
    // Delivers an event to the page of every window.
    void emit(const std::string& event, const nlohmann::json& payload);

    struct Page {
        Bridge* bridge = nullptr;
        std::string label;
        WebKitWebView* view = nullptr;
        desktop::PulseRing* ring = nullptr; // the view's pulse, where it has one
        bool loaded = false;
        std::deque<std::string> pending; // scripts of events not yet delivered
        // The page's log records: a burst of 20, then one every 3 s; kept across reloads.
        log::RateLimit records{20, 3 * G_USEC_PER_SEC};
        // The page's window commands, run one after the other off the UI thread.
        desktop::SerialWorker commands;
        // Handlers that reach this page; disconnected when the bridge goes (first of all).
        std::vector<SignalConnection> connections;
    };

  private:
    friend struct BridgeRoutes;
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, Page* page);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, Page* page);
    static void on_page_gone(WebKitWebView*, WebKitWebProcessTerminationReason, Page* page);
    void deliver(Page& page, const std::string& script);

    const desktop::WindowSet& windows_;
    HttpFacility& http_;
    std::string bridge_script_;
    std::list<Page> pages_;
};

} // namespace vantel::page_host
