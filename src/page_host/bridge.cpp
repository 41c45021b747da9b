#include "page_host/bridge.hpp"

#include "desktop/ui_queue.hpp"
#include "desktop/window_ops.hpp"
#include "page_host/app_scheme.hpp"
#include "page_host/bridge_transport.hpp"
#include "page_host/command_parser.hpp"
#include "token_store.hpp"

#include <libsoup/soup.h>

#include <functional>
#include <memory>
#include <optional>

namespace vantel::page_host {
namespace {

using nlohmann::json;

// One pending answer to a page's envelope: the bridge request it came in, answered with the
// envelope's answer text (bridge_answers.hpp) as the response body. Copyable; answers at most
// once. UI thread only.
class Reply {
  public:
    Reply(WebKitURISchemeRequest* request, std::weak_ptr<const PageTrafficListener> traffic)
        : request_(GRef<WebKitURISchemeRequest>::share(request)),
          done_(std::make_shared<bool>(false)), traffic_(std::move(traffic)) {}

    void value(const json& v) const { answer(value_answer(v)); }
    void response(const HttpHead& head, std::string body) const {
        answer(response_answer(head, std::move(body)));
    }
    void error(std::string_view t) const { answer(refusal_answer(t)); }
    // Null, for a message that leaves the page nothing to act on: the hang watch is not told
    // of it, so it waits for nothing from the page after it.
    void acknowledge() const { answer(value_answer(nullptr), false); }

  private:
    void answer(std::string text, bool owed = true) const {
        if (std::exchange(*done_, true)) return;
        // A request whose page has gone meanwhile takes the answer and drops it.
        const auto size = static_cast<gint64>(text.size());
        auto* owned = new std::string(std::move(text));
        GBytesPtr bytes(g_bytes_new_with_free_func(
            owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
            owned));
        auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
        auto response = GRef<WebKitURISchemeResponse>::adopt(
            webkit_uri_scheme_response_new(stream.get(), size));
        webkit_uri_scheme_response_set_content_type(response.get(), "text/plain; charset=utf-8");
        Handle<SoupMessageHeaders, soup_message_headers_unref> headers(
            soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
        soup_message_headers_append(headers.get(), "Access-Control-Allow-Origin",
                                    std::string(kPageOrigin).c_str());
        soup_message_headers_append(headers.get(), "Cache-Control", "no-store");
        // The response takes over the headers.
        webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
        webkit_uri_scheme_request_finish_with_response(request_.get(), response.get());
        // A reply may be answered after the hang watch is gone (requests cancelled at exit).
        if (!owed) return;
        if (auto listener = traffic_.lock()) (*listener)(PageTraffic::Handed);
    }

    GRef<WebKitURISchemeRequest> request_;
    std::shared_ptr<bool> done_;
    std::weak_ptr<const PageTrafficListener> traffic_;
};

void refuse_request(WebKitURISchemeRequest* request, const std::string& why) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, why.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// The request's body, or nothing when it has none or is larger than any envelope.
std::optional<std::string> read_envelope(WebKitURISchemeRequest* request) {
    auto body = GRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    if (!body) return std::nullopt;
    std::string text;
    char chunk[16 * 1024];
    for (;;) {
        gsize got = 0;
        // The body is in memory already: WebKit hands over what the page posted.
        if (!g_input_stream_read_all(body.get(), chunk, sizeof chunk, &got, nullptr, nullptr))
            return std::nullopt;
        if (got == 0) return text;
        if (text.size() + got > kEnvelopeLimit) return std::nullopt;
        text.append(chunk, got);
    }
}

// Runs a window command on the page's own worker thread, after the commands the page sent
// before it, and answers on the UI thread. The window commands are background tasks by their
// contract: the message handler returns at once and the UI thread never runs a command itself,
// only the window operations the command posts to it, in order. The answer is posted after
// them, so the page's call settles after its window operations have run; the page times a
// code's renewal from then. The reply travels in a pointer whose deleter takes it back to the
// UI thread, whichever thread lets go of it last.
void run_in_order(PageView& page, std::function<Result<void>()> command, const Reply& reply) {
    std::shared_ptr<const Reply> answer(new Reply(reply), desktop::DeleteOnUiThread{});
    page.bridge.commands->post([command = std::move(command), answer] {
        auto done = command();
        desktop::post_to_ui([done = std::move(done), answer] {
            if (done)
                answer->value(nullptr);
            else
                answer->error(done.error().text);
        });
    });
}

// A window command that is never refused, as run_in_order takes it.
std::function<Result<void>()> never_refused(const desktop::WindowSet& windows,
                                            void (*command)(const desktop::WindowSet&)) {
    return [&windows, command]() -> Result<void> {
        command(windows);
        return {};
    };
}

std::string event_script(const std::string& event, const json& payload) {
    // ASCII-only JSON is a valid script expression.
    return "window.__puenteEntregar && window.__puenteEntregar(" +
           json(event).dump(-1, ' ', true, json::error_handler_t::replace) + ", " +
           payload.dump(-1, ' ', true, json::error_handler_t::replace) + ");";
}

// One handler per alternative of a variant: a missing one does not compile.
template <typename... F> struct Overloaded : F... { using F::operator()...; };

std::string string_member(const json& m, const char* key) {
    auto it = m.find(key);
    return (it != m.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

} // namespace

Bridge::Bridge(PageViews& views, HttpFacility& http, std::string bridge_script)
    : views_(views), http_(http), bridge_script_(std::move(bridge_script)) {}

GRef<WebKitUserContentManager> Bridge::content_manager_for(PageView& page) {
    desktop::expect_ui_thread();
    page.bridge.host = this;

    auto ucm = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    const std::string label_script =
        "Object.defineProperty(window, \"__puenteEtiqueta\", {value: " + json(page.label).dump() +
        ", configurable: true});";
    for (const std::string* source :
         {&label_script, static_cast<const std::string*>(&bridge_script_)}) {
        Handle<WebKitUserScript, webkit_user_script_unref> script(
            webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(ucm.get(), script.get());
    }
    return ucm;
}

void Bridge::attach_view(PageView& page, desktop::PulseRing* ring) {
    desktop::expect_ui_thread();
    page.bridge.ring = ring;
    page.bridge.connections.push_back(
        connect(page.view, "load-changed", &Bridge::on_load_changed, &page));
}

void Bridge::cancel_requests(const PageView& page) {
    http_.cancel_prefix(page.label + ":");
}

void Bridge::page_gone(PageView& page) {
    desktop::expect_ui_thread();
    // Events wait for the reloaded document; the dead one's requests are dropped, and so is its
    // pulse: the new document says where its dot is.
    page.bridge.loaded = false;
    if (page.bridge.ring) page.bridge.ring->stop();
    cancel_requests(page);
}

void Bridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, PageView* data) {
    desktop::expect_ui_thread();
    auto& page = *data;
    auto& state = page.bridge;
    if (event == WEBKIT_LOAD_STARTED) {
        state.loaded = false;
        if (state.ring) state.ring->stop();
        // Whatever the previous document had in flight is no longer wanted.
        state.host->cancel_requests(page);
    } else if (event == WEBKIT_LOAD_FINISHED) {
        state.loaded = true;
        while (!state.pending.empty()) {
            std::string script = std::move(state.pending.front());
            state.pending.pop_front();
            state.host->deliver(page, script);
        }
    }
}

void Bridge::deliver(PageView& page, const std::string& script) {
    if (!page.view) return;
    if (!page.bridge.loaded) {
        page.bridge.pending.push_back(script);
        return;
    }
    webkit_web_view_evaluate_javascript(page.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    tell(PageTraffic::Handed);
}

void Bridge::listen(std::weak_ptr<const PageTrafficListener> listener) {
    traffic_ = std::move(listener);
}

void Bridge::tell(PageTraffic what) const {
    if (auto listener = traffic_.lock()) (*listener)(what);
}

void Bridge::emit(const std::string& event, const json& payload) {
    desktop::expect_ui_thread();
    const std::string script = event_script(event, payload);
    for (auto& page : views_.all())
        deliver(page, script);
}

std::string unknown_type_refusal(std::string_view tipo) {
    return "unknown bridge message type `" + std::string(tipo) + "`";
}

// The envelope types a page sends, each with its handler. UI thread only.
struct BridgeRoutes {
    using Handler = void (*)(PageView& page, const json& msg, const Reply& reply);
    struct Route {
        std::string_view tipo;
        Handler handle;
    };

    // A host command: read and checked by the command parser, then run by its case below.
    static void invocar(PageView& page, const json& msg, const Reply& reply) {
        const std::string name = string_member(msg, "nombre");
        const json args = msg.contains("args") ? msg["args"] : json::object();
        auto command = parse_command(page.label, name, args);
        if (!command) {
            reply.error(command.error().text);
            return;
        }
        const desktop::WindowSet& windows = page.bridge.host->views_;
        std::visit(
            Overloaded{
                [&](const LeerToken&) {
                    auto token = leer_token();
                    reply.value(token ? json(*token) : json(nullptr));
                },
                [&](const GuardarToken& c) {
                    if (auto stored = guardar_token(c.token); !stored)
                        reply.error(stored.error().text);
                    else
                        reply.value(nullptr);
                },
                [&](const MostrarPopup& c) {
                    run_in_order(
                        page,
                        [&windows, enfocar = c.enfocar] {
                            return desktop::mostrar_popup(windows, enfocar);
                        },
                        reply);
                },
                [&](const OcultarPopup&) {
                    run_in_order(page, never_refused(windows, desktop::ocultar_popup), reply);
                },
                [&](const MostrarPrincipal&) {
                    run_in_order(page, never_refused(windows, desktop::mostrar_principal), reply);
                },
                // Not a window command: drawn on the UI thread, at once.
                [&](const Pulso& c) {
                    if (!page.bridge.ring) {
                        reply.error("this window draws no pulse");
                        return;
                    }
                    if (!c.punto) {
                        page.bridge.ring->stop();
                        reply.value(nullptr);
                        return;
                    }
                    if (auto shown = page.bridge.ring->show(c.punto->x, c.punto->y, c.punto->color);
                        !shown)
                        reply.error(shown.error().text);
                    else
                        reply.value(nullptr);
                },
            },
            *command);
    }

    static void registrar(PageView& page, const json& msg, const Reply& reply) {
        auto recorded = log::page_record(
            page.bridge.records, page.label, string_member(msg, "nivel"),
            string_member(msg, "texto"), [] { return stored_token_text(); },
            g_get_monotonic_time());
        if (!recorded)
            reply.error(recorded.error().text);
        else
            reply.value(nullptr);
    }

    static void emitir(PageView& page, const json& msg, const Reply& reply) {
        const std::string event = string_member(msg, "evento");
        page.bridge.host->emit(event, msg.contains("payload") ? msg["payload"] : json(nullptr));
        reply.value(nullptr);
    }

    // The page's requests are known by its label and the request id it chose.
    static std::string request_key(const PageView& page, const json& msg) {
        return page.label + ":" + string_member(msg, "rid");
    }

    static void http(PageView& page, const json& msg, const Reply& reply) {
        HttpRequest req;
        req.url = string_member(msg, "url");
        req.method = string_member(msg, "method");
        if (req.method.empty()) req.method = "GET";
        if (auto it = msg.find("headers"); it != msg.end() && it->is_object())
            for (const auto& [k, v] : it->items())
                if (v.is_string()) req.headers[k] = v.get<std::string>();
        if (auto it = msg.find("body"); it != msg.end() && it->is_string())
            req.body = it->get<std::string>();
        if (auto it = msg.find("repetible"); it != msg.end() && it->is_boolean())
            req.repeatable = it->get<bool>();
        // The head and the whole body in one answer: the page reads every body at once, and
        // each message costs the page and WebKit more than the request itself.
        auto key = request_key(page, msg);
        HttpFacility& facility = page.bridge.host->http_;
        facility.send(key, std::move(req), [reply, key, &facility](Result<HttpHead> head) {
            if (!head) {
                reply.error(head.error().text);
                return;
            }
            facility.read_body(key, [reply, head = std::move(*head)](Result<std::string> body) {
                if (body)
                    reply.response(head, std::move(*body));
                else
                    reply.error(body.error().text);
            });
        });
    }

    // The page's abort: it stops a request still waiting for its head, whose answer is then
    // "cancelled"; a body already coming is read to its end, as a page's time limit covers only
    // the wait for the head.
    static void http_cancelar(PageView& page, const json& msg, const Reply& reply) {
        page.bridge.host->http_.cancel_unanswered(request_key(page, msg));
        reply.value(nullptr);
    }

    // The page's answer to the hang watch's probe: that it came is all it says. Its own answer
    // asks nothing of the page, so it is no reason for another probe.
    static void eco(PageView&, const json&, const Reply& reply) { reply.acknowledge(); }

    static constexpr Route kRoutes[] = {
        {"eco", eco},
        {"invocar", invocar},
        {"emitir", emitir},
        {"registrar", registrar},
        {"http", http},
        {"http_cancelar", http_cancelar},
    };

    static void route(PageView& page, const json& msg, const Reply& reply) {
        const std::string tipo = string_member(msg, "tipo");
        for (const auto& r : kRoutes) {
            if (r.tipo == tipo) {
                r.handle(page, msg, reply);
                return;
            }
        }
        reply.error(unknown_type_refusal(tipo));
    }
};

void Bridge::register_transport(WebKitWebContext* context) {
    desktop::expect_ui_thread();
    webkit_security_manager_register_uri_scheme_as_cors_enabled(
        webkit_web_context_get_security_manager(context), kBridgeScheme);
    // The bridge outlives the context's use of it: the views go before it.
    webkit_web_context_register_uri_scheme(context, kBridgeScheme, &Bridge::on_request, this,
                                           nullptr);
}

PageView* Bridge::page_of(WebKitWebView* view) {
    if (!view) return nullptr;
    for (auto& page : views_.all())
        if (page.view == view) return &page;
    return nullptr;
}

void Bridge::on_request(WebKitURISchemeRequest* request, gpointer data) {
    desktop::expect_ui_thread();
    auto& bridge = *static_cast<Bridge*>(data);
    PageView* page = bridge.page_of(webkit_uri_scheme_request_get_web_view(request));
    if (!page) {
        refuse_request(request, "not a page of this program");
        return;
    }
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin =
        headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (auto refused = transport_refusal(method ? method : "",
                                         webkit_uri_scheme_request_get_uri(request),
                                         origin ? std::optional<std::string_view>(origin)
                                                : std::nullopt)) {
        log::record(log::Level::Warning, "page-bridge",
                    "a request on the bridge's scheme was refused: " + *refused);
        refuse_request(request, *refused);
        return;
    }
    bridge.tell(PageTraffic::Heard);
    Reply reply(request, bridge.traffic_);

    auto text = read_envelope(request);
    json msg = text ? json::parse(*text, nullptr, false) : json();
    if (!msg.is_object()) {
        reply.error("malformed bridge message");
        return;
    }
    BridgeRoutes::route(*page, msg, reply);
}

} // namespace vantel::page_host
