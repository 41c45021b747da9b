#include "page_host/bridge.hpp"

#include "desktop/threads/ui_queue.hpp"
#include "desktop/window_ops.hpp"
#include "page_host/command_parser.hpp"
#include "screen/token_store.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace vantel::page_host {
namespace {

using nlohmann::json;

using ScriptMessageReplyRef = RefPtr<WebKitScriptMessageReply, webkit_script_message_reply_ref,
                                     webkit_script_message_reply_unref>;

// One pending answer to a page message. Copyable; answers at most once. UI thread only.
//
// Every answer travels as the reply's text (value_answer, text_answer, refusal_answer), which
// the page's bridge script tells apart by its first character. So the host never builds a
// JavaScript value and keeps no JavaScriptCore VM of its own, and a reply holds no script
// context: a second VM on the UI thread, torn down there while WebKit's own is in use, frees
// strings still in use (SIGSEGV in StringImpl::hashSlowCase under VM::~VM; bench/README.md,
// "Seen while measuring").
class Reply {
  public:
    Reply(WebKitScriptMessageReply* reply, std::weak_ptr<const PageTrafficListener> traffic)
        : reply_(ScriptMessageReplyRef::share(reply)), done_(std::make_shared<bool>(false)),
          traffic_(std::move(traffic)) {}

    void value(const json& v) const { answer(value_answer(v)); }
    void response(const HttpHead& head, std::string body) const {
        answer(response_answer(head, std::move(body)));
    }
    void error(std::string_view t) const { answer(refusal_answer(t)); }

  private:
    void answer(const std::string& text) const {
        if (std::exchange(*done_, true)) return;
        webkit_script_message_reply_return_error_message(reply_.get(), text.c_str());
        // A reply may be answered after the hang watch is gone (requests cancelled at exit).
        if (auto listener = traffic_.lock()) (*listener)(PageTraffic::Handed);
    }

    ScriptMessageReplyRef reply_;
    std::shared_ptr<bool> done_;
    std::weak_ptr<const PageTrafficListener> traffic_;
};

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
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), "puente",
                                                                           nullptr);
    page.bridge.connections.push_back(connect(
        ucm.get(), "script-message-with-reply-received::puente", &Bridge::on_message, &page));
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
        for (const auto& [event, script] : state.host->load_events_)
            state.host->deliver(page, script);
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

void Bridge::set_load_event(const std::string& event, std::optional<json> payload) {
    desktop::expect_ui_thread();
    if (payload)
        load_events_[event] = event_script(event, *payload);
    else
        load_events_.erase(event);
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
                    std::optional<desktop::PulseRing::PageSize> size;
                    if (const auto& v = c.punto->vista) size = {{v->ancho, v->alto}};
                    if (auto shown =
                            page.bridge.ring->show(c.punto->x, c.punto->y, c.punto->color, size);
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

    static constexpr Route kRoutes[] = {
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

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* raw_reply, PageView* data) {
    desktop::expect_ui_thread();
    auto& page = *data;
    Bridge* bridge = page.bridge.host;
    if (bridge) bridge->tell(PageTraffic::Heard);
    Reply reply(raw_reply, bridge ? bridge->traffic_ : std::weak_ptr<const PageTrafficListener>());

    json msg;
    {
        GCharPtr text(jsc_value_to_json(value, 0));
        msg = text ? json::parse(text.get(), nullptr, false) : json();
    }
    if (!msg.is_object()) {
        reply.error("malformed bridge message");
        return TRUE;
    }
    BridgeRoutes::route(page, msg, reply);
    return TRUE;
}

} // namespace vantel::page_host
