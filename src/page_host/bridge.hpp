// The host side of the page bridge: one message envelope from the page, one dispatcher, the
// grant checked in one place; events delivered to every window, queued until its page loaded.
#pragma once

#include "desktop/serial_worker.hpp"
#include "desktop/window_set.hpp"
#include "glib_ptr.hpp"
#include "log.hpp"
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

// Every answer to a page message is one text, which the page's bridge script (bridge.js) reads
// by its first character: kValueMark then the JSON of a value; kTextMark then a text exactly as
// it is; kEscapedTextMark then a text whose characters outside ASCII, and kEscape itself, are
// each written as kEscape and the four lower-case hex digits of a UTF-16 unit; kResponseMark
// then the JSON of an HTTP response's head followed at once by its body as one of the three
// answers before; anything else is a refusal. Texts are response bodies: they go as they are,
// not escaped into JSON and parsed back in the page. Every answer but a refusal is ASCII: WebKit
// hands UTF-8 over far more slowly (25 ms instead of 10 ms for a 1 MB body with one "ó"), and
// answers in UTF-8 (JSON without ensure_ascii) went with crashes in the past (bench/README.md).
inline constexpr std::string_view kValueMark = "\x01";
inline constexpr std::string_view kTextMark = "\x02";
inline constexpr std::string_view kEscapedTextMark = "\x03";
inline constexpr std::string_view kResponseMark = "\x04";
inline constexpr std::string_view kMarks = "\x01\x02\x03\x04";
inline constexpr char kEscape = '\x1b';

std::string value_answer(const nlohmann::json& v);
// A text that is not valid UTF-8, or holds a NUL, goes as a value (its JSON, with U+FFFD for
// the bytes that do not decode), as the page read every body before; so does a text with many
// characters outside ASCII (more than one in 256 bytes), which the page's JSON parser unescapes
// faster than the bridge script's replace, one character at a time.
std::string text_answer(std::string text);
// A response in one answer: its head's JSON ({"status", "headers"}), which holds no control
// character, ends where the body's own mark starts.
std::string response_answer(const HttpHead& head, std::string body);
// `text` without the marks it starts with, if any.
std::string refusal_answer(std::string_view text);

class Bridge {
  public:
    Bridge(const desktop::WindowSet& windows, HttpFacility& http, std::string bridge_script);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // A content manager for the window labelled `label`: the label and the bridge script are
    // injected at document start, and the message handler is bound to that label.
    GRef<WebKitUserContentManager> content_manager_for(const std::string& label);
    // Follows the loading of the window's view, so events wait until its page can take them.
    void attach_view(const std::string& label, WebKitWebView* view);
    // Delivers an event to the page of every window.
    void emit(const std::string& event, const nlohmann::json& payload);

    struct Page {
        Bridge* bridge = nullptr;
        std::string label;
        WebKitWebView* view = nullptr;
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
