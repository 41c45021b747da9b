// The host side of the page bridge: one message envelope from the page, one dispatcher, the
// grant checked in one place; events delivered to every window, queued until its page loaded.
// What it keeps for each page is in the page's record (page_host/page_view.hpp).
#pragma once

#include "base/glib_ptr.hpp"
#include "desktop/overlays/pulse_ring.hpp"
#include "page_host/bridge_answers.hpp"
#include "page_host/http_facility.hpp"
#include "page_host/page_traffic.hpp"
#include "page_host/page_view.hpp"

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantel::page_host {

// The refusal of an envelope whose `tipo` the bridge does not know.
std::string unknown_type_refusal(std::string_view tipo);

class Bridge {
  public:
    // `views`: the records whose pages the bridge serves (their windows are what the window
    // commands act on).
    Bridge(PageViews& views, HttpFacility& http, std::string bridge_script);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // A content manager for the view of `page`, made before the view: the page's label and the
    // bridge script are injected at document start, and the message handler is bound to the
    // record.
    GRef<WebKitUserContentManager> content_manager_for(PageView& page);
    // Follows the loading of the record's view (placed), so events wait until its page can
    // take them. `ring` (or null: none) draws the page's status dot's pulse over the view, and
    // outlives the bridge.
    void attach_view(PageView& page, desktop::PulseRing* ring = nullptr);
    // Delivers an event to the page of every window.
    void emit(const std::string& event, const nlohmann::json& payload);
    // An event that each page loaded from now on also gets once, when it has loaded: a state
    // that a new document must learn (the network is gone). Without a payload: none any more.
    void set_load_event(const std::string& event, std::optional<nlohmann::json> payload);
    // The page's document went with its web process: the requests it had in flight are
    // cancelled, and events wait for the document loaded next.
    void page_gone(PageView& page);
    // Told of every message from a page and of every answer or event handed to one, for as
    // long as the listener lives.
    void listen(std::weak_ptr<const PageTrafficListener> listener);

  private:
    friend struct BridgeRoutes;
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, PageView* page);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, PageView* page);
    void deliver(PageView& page, const std::string& script);
    // Cancels the requests the page's document has in flight.
    void cancel_requests(const PageView& page);
    void tell(PageTraffic what) const;

    PageViews& views_;
    HttpFacility& http_;
    std::string bridge_script_;
    std::weak_ptr<const PageTrafficListener> traffic_;
    std::map<std::string, std::string> load_events_; // event -> its script
};

} // namespace vantel::page_host
