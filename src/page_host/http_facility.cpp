#include "page_host/http_facility.hpp"

#include "base/glib_ptr.hpp"
#include "base/log.hpp"
#include "base/signal.hpp"
#include "desktop/threads/ui_queue.hpp"
#include "page_host/scope.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace vantel::page_host {

namespace {

constexpr const char* kCancelled = "cancelled";
constexpr const char* kBodyIdle = "the body stopped arriving";
constexpr gsize kChunkSize = 16 * 1024;
constexpr guint kIdleConnectionSeconds = 90; // see HttpFacility::create

bool is_token_char(unsigned char c) {
    if (g_ascii_isalnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!is_token_char(c)) return false;
    return true;
}

// A header value may hold any visible text, spaces and tabs, but no line break or NUL.
bool is_header_value(std::string_view s) {
    for (unsigned char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// Headers that belong to the HTTP layer (framing, connection, proxies) or to cookies: libsoup
// sets what it needs of them, and the service needs none from the page.
bool is_reserved_header(std::string_view name) {
    static constexpr std::string_view kReserved[] = {
        "host",    "content-length", "transfer-encoding", "connection", "upgrade", "te",
        "trailer", "cookie",
    };
    const auto same = [name](std::string_view reserved) {
        return name.size() == reserved.size() &&
               g_ascii_strncasecmp(name.data(), reserved.data(), name.size()) == 0;
    };
    return std::any_of(std::begin(kReserved), std::end(kReserved), same) ||
           (name.size() >= 6 && g_ascii_strncasecmp(name.data(), "proxy-", 6) == 0);
}

std::string too_large(std::size_t limit) {
    return "the answer is larger than the limit of " + std::to_string(limit) + " bytes";
}

std::string too_late(std::chrono::milliseconds deadline) {
    return "the body was not whole " + std::to_string(deadline.count()) + " ms after its head";
}

// A name the page chose, as a refusal may repeat it: a token of reasonable length, or nothing.
std::string shown_name(std::string_view name) {
    return is_token(name) && name.size() <= 64 ? ": " + std::string(name) : std::string();
}

std::string error_text(const GError* err) {
    if (!err) return "request failed";
    if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return kCancelled;
    return err->message;
}

// Closes a response stream that will not be read to its end. Closing skips the rest of the body
// with blocking reads; the request's cancellable must already be cancelled so that it stops at
// once instead of waiting for the server.
void discard_stream(GRef<GInputStream>& stream, GCancellable* cancelled) {
    if (!stream) return;
    g_input_stream_close(stream.get(), cancelled, nullptr);
    stream.reset();
}

// The path of `url`, without query, fragment or user information; "" when it does not parse.
std::string route_of(const std::string& url) {
    GUriPtr uri(g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr));
    return uri ? g_uri_get_path(uri.get()) : "";
}

// An address as the log may show it: scheme, host and port only (a path or a query can carry a
// token or a PIN).
std::string loggable_address(const std::string& url) {
    GUriPtr uri(g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!uri || !g_uri_get_host(uri.get())) return "(an address that does not parse)";
    GCharPtr text(g_uri_join(G_URI_FLAGS_NONE, g_uri_get_scheme(uri.get()), nullptr,
                             g_uri_get_host(uri.get()), g_uri_get_port(uri.get()), "", nullptr,
                             nullptr));
    std::string out = text ? text.get() : "";
    return out.size() > 200 ? out.substr(0, 200) + "…" : out;
}

std::string certificate_problems(GTlsCertificateFlags flags) {
    static constexpr std::pair<GTlsCertificateFlags, const char*> kNames[] = {
        {G_TLS_CERTIFICATE_UNKNOWN_CA, "unknown authority"},
        {G_TLS_CERTIFICATE_BAD_IDENTITY, "issued for another name"},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, "not yet valid"},
        {G_TLS_CERTIFICATE_EXPIRED, "expired"},
        {G_TLS_CERTIFICATE_REVOKED, "revoked"},
        {G_TLS_CERTIFICATE_INSECURE, "insecure algorithm"},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, "other error"},
    };
    std::string out;
    for (const auto& [flag, name] : kNames) {
        if (!(flags & flag)) continue;
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out.empty() ? "no reason given" : out;
}

std::map<std::string, std::string> lower_case_headers(SoupMessageHeaders* headers) {
    std::map<std::string, std::string> out;
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
        GCharPtr lower(g_ascii_strdown(name, -1));
        auto [it, inserted] = out.emplace(lower.get(), value);
        if (!inserted) it->second.append(", ").append(value);
    }
    return out;
}

} // namespace

// One request, from send() until its last callback has run.
struct Request {
    std::string key;
    std::string method;
    std::string route; // path only: queries carry request ids, never worth a log line
    std::string url;   // whole, for the proxy resolver only: never logged
    gint64 started_us = 0;
    GRef<SoupMessage> message;
    GRef<GCancellable> cancellable;
    GRef<GTlsDatabase> extra_ca; // may be empty
    GRef<GInputStream> body_stream;
    std::string body;
    BodyLimits limits;
    gint64 head_us = 0;                // when the head arrived
    AttachedSourcePtr body_idle_timer; // restarted by every piece of body
    AttachedSourcePtr body_late_timer; // the deadline of the whole body
    std::string given_up;              // why the facility itself ended the body, if it did
    HttpFacility::HeadCallback on_head;
    HttpFacility::BodyCallback on_body;
    bool cancelled = false;
    bool reading_body = false;
};

// The requests in flight, by key. Shared with pending operations so that a reply arriving
// after the facility is gone finds the registry gone instead of a dangling pointer.
struct Registry {
    std::map<std::string, std::shared_ptr<Request>> requests;

    void forget(const std::shared_ptr<Request>& req) {
        auto it = requests.find(req->key);
        if (it != requests.end() && it->second == req) requests.erase(it);
    }
};

struct HttpFacility::Impl {
    std::string origin;
    GRef<SoupSession> session;
    GRef<GTlsDatabase> extra_ca;
    BodyLimits body_limits = kBodyLimits;
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
};

namespace {

// What a pending GIO operation carries: the request and a weak view of the registry.
struct Pending {
    std::shared_ptr<Request> req;
    std::weak_ptr<Registry> registry;
};

// What the extra CA bundle finds wrong with the peer's chain for the host we connected to
// (0: it vouches for it); the system store has already said no by the time this runs.
GTlsCertificateFlags extra_ca_verdict(GTlsDatabase* db, GTlsCertificate* peer, const char* host,
                                      int port) {
    if (!db || !peer || !host) return G_TLS_CERTIFICATE_GENERIC_ERROR;
    GRef<GSocketConnectable> identity =
        GRef<GSocketConnectable>::adopt(g_network_address_new(host, static_cast<guint16>(port)));
    GErrorPtr err;
    const GTlsCertificateFlags flags = g_tls_database_verify_chain(
        db, peer, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity.get(), nullptr,
        G_TLS_DATABASE_VERIFY_NONE, nullptr, out(err));
    return err ? G_TLS_CERTIFICATE_GENERIC_ERROR : flags;
}

// Where a refused certificate's flags are kept on its message until the failure is classified.
constexpr const char* kRefusedFlags = "vantel-refused-certificate";

gboolean on_accept_certificate(SoupMessage* msg, GTlsCertificate* peer, GTlsCertificateFlags errors,
                               GTlsDatabase* extra_ca) {
    GUri* uri = soup_message_get_uri(msg);
    const char* host = uri ? g_uri_get_host(uri) : nullptr;
    int port = uri ? g_uri_get_port(uri) : -1;
    if (port < 0) port = 443;
    GTlsCertificateFlags problems = errors;
    if (extra_ca) {
        const GTlsCertificateFlags extra = extra_ca_verdict(extra_ca, peer, host, port);
        if (extra == 0) return TRUE;
        // Each store knows the authorities the other does not: a fault is real when both see
        // it, or, when they agree on none, what the extra CA sees (it knows our authority).
        problems = GTlsCertificateFlags(errors & extra);
        if (problems == 0) problems = extra;
    }
    g_object_set_data(G_OBJECT(msg), kRefusedFlags,
                      GUINT_TO_POINTER(static_cast<guint>(problems ? problems : errors)));
    const std::string where = std::string(host ? host : "?") + ":" + std::to_string(port);
    log::record(log::Level::Warning, "certificate",
                "certificate of " + where + " refused: " + certificate_problems(problems),
                {{"VANTEL_HOST", where}});
    return FALSE;
}

// Whether a failure to connect may be the proxy's: worth asking whether there was one.
bool may_be_the_proxy_code(GQuark domain, int code) {
    if (domain == G_RESOLVER_ERROR) return true;
    if (domain != G_IO_ERROR) return false;
    switch (code) {
    case G_IO_ERROR_CONNECTION_REFUSED:
    case G_IO_ERROR_HOST_UNREACHABLE:
    case G_IO_ERROR_NETWORK_UNREACHABLE:
    case G_IO_ERROR_HOST_NOT_FOUND:
    case G_IO_ERROR_TIMED_OUT:
        return true;
    default:
        return false;
    }
}

// What the log adds to a failure of each cause; the page has its own texts.
std::string cause_explained(std::string_view cause) {
    static constexpr std::pair<std::string_view, const char*> kTexts[] = {
        {"reloj", "the service's certificate is not valid at this computer's date and time: "
                  "check this computer's clock"},
        {"certificado", "the service's certificate was refused"},
        {"nombre", "the service's name did not resolve"},
        {"proxy_clave", "the proxy asks for a password; the service never saw the request"},
        {"proxy_caido", "the proxy cannot be reached"},
        {"cortada", "the connection was closed by the other side"},
    };
    for (const auto& [name, text] : kTexts)
        if (name == cause) return text;
    return {};
}

// One line for a call that did not get a 2xx answer: method, route, what happened, how long.
void record_failure(const Request& req, const std::string& what, int status = 0,
                    std::string_view cause = {}) {
    const gint64 ms = (g_get_monotonic_time() - req.started_us) / 1000;
    const bool cancelled = what == kCancelled;
    std::string text = req.method + " " + req.route + " " +
                       (status ? "answered " + std::to_string(status) : what) + " after " +
                       std::to_string(ms) + " ms";
    if (const std::string why = cause_explained(cause); !why.empty()) text += ": " + why;
    log::record(cancelled ? log::Level::Debug : log::Level::Note, "http", text,
                {{"VANTEL_HTTP_METHOD", req.method},
                 {"VANTEL_HTTP_ROUTE", req.route},
                 {"VANTEL_HTTP_RESULT", status ? std::to_string(status) : what},
                 {"VANTEL_DURATION_MS", std::to_string(ms)},
                 {"VANTEL_HTTP_CAUSE", std::string(cause)}});
}

void finish_head(std::shared_ptr<Request> req, Result<HttpHead> head) {
    auto cb = std::exchange(req->on_head, nullptr);
    if (cb) cb(std::move(head));
}

void finish_body(std::shared_ptr<Request> req, Result<std::string> body) {
    auto cb = std::exchange(req->on_body, nullptr);
    if (cb) cb(std::move(body));
}

bool may_be_the_proxy(const GError* err) {
    return err && may_be_the_proxy_code(err->domain, err->code);
}

// The failure of a request without a head, its cause named once it is known.
struct HeadFailure {
    std::shared_ptr<Request> req;
    FailureFacts facts;
    std::string text;
    std::weak_ptr<Registry> registry; // the request stays in it while its proxy is looked up
};

void fail_head(const HeadFailure& f) {
    const std::string_view cause = failure_cause(f.facts);
    record_failure(*f.req, f.text, 0, cause);
    finish_head(f.req, failure(with_cause(cause, f.text)));
}

void on_proxy_known(GObject* source, GAsyncResult* result, gpointer user_data) {
    std::unique_ptr<HeadFailure> f(static_cast<HeadFailure*>(user_data));
    GStrvPtr proxies(g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, nullptr));
    f->facts.through_proxy =
        proxies && proxies.get()[0] && g_strcmp0(proxies.get()[0], "direct://") != 0;
    // A facility gone meanwhile has dropped the request's callback; cancel() has taken the
    // request out of the registry and marked it.
    if (auto registry = f->registry.lock()) registry->forget(f->req);
    if (f->req->cancelled) {
        record_failure(*f->req, kCancelled);
        finish_head(f->req, failure(kCancelled));
        return;
    }
    fail_head(*f);
}

void on_sent(GObject* source, GAsyncResult* result, gpointer user_data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(user_data));
    auto req = pending->req;
    GErrorPtr err;
    GRef<GInputStream> stream =
        GRef<GInputStream>::adopt(soup_session_send_finish(SOUP_SESSION(source), result, out(err)));
    auto registry = pending->registry.lock();

    if (req->cancelled || !stream) {
        discard_stream(stream, req->cancellable.get());
        if (req->cancelled) {
            if (registry) registry->forget(req);
            record_failure(*req, kCancelled);
            finish_head(req, failure(kCancelled));
            return;
        }
        auto f = std::make_unique<HeadFailure>();
        f->req = req;
        f->registry = pending->registry;
        f->text = error_text(err.get());
        if (err) {
            f->facts.domain = err->domain;
            f->facts.code = err->code;
        }
        f->facts.certificate = static_cast<GTlsCertificateFlags>(
            GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(req->message.get()), kRefusedFlags)));
        GProxyResolver* proxies = soup_session_get_proxy_resolver(SOUP_SESSION(source));
        if (!proxies) proxies = g_proxy_resolver_get_default();
        if (may_be_the_proxy(err.get()) && proxies && !req->url.empty()) {
            // Whether the address goes through a proxy decides whose failure this is; the
            // resolver may ask the desktop's settings, so it is asked without blocking.
            // It stays in the registry meanwhile: cancel() and the facility's end reach it.
            g_proxy_resolver_lookup_async(proxies, req->url.c_str(), req->cancellable.get(),
                                          on_proxy_known, f.release());
            return;
        }
        if (registry) registry->forget(req);
        fail_head(*f);
        return;
    }
    if (soup_message_get_status(req->message.get()) == SOUP_STATUS_PROXY_AUTHENTICATION_REQUIRED) {
        // The proxy's answer, not the service's: the request never reached the service.
        if (registry) registry->forget(req);
        g_cancellable_cancel(req->cancellable.get());
        discard_stream(stream, req->cancellable.get());
        fail_head(HeadFailure{
            req, FailureFacts{.status = SOUP_STATUS_PROXY_AUTHENTICATION_REQUIRED},
            "refused by the proxy (407 Proxy Authentication Required)", pending->registry});
        return;
    }
    SoupMessageHeaders* headers = soup_message_get_response_headers(req->message.get());
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers)) >
            req->limits.size) {
        // Not read at all: the connection goes with the rest of the body.
        if (registry) registry->forget(req);
        g_cancellable_cancel(req->cancellable.get());
        discard_stream(stream, req->cancellable.get());
        const std::string error = too_large(req->limits.size);
        record_failure(*req, error);
        finish_head(req, failure(error));
        return;
    }
    HttpHead head;
    head.status = static_cast<int>(soup_message_get_status(req->message.get()));
    if (head.status < 200 || head.status > 299) record_failure(*req, {}, head.status);
    head.headers = lower_case_headers(headers);
    req->head_us = g_get_monotonic_time();
    req->body_stream = std::move(stream);
    finish_head(req, std::move(head));
}

// A body limit in time that ran out: the pending read is cancelled and ends as a failure.
struct GiveUp {
    std::weak_ptr<Request> req;
    std::string why;
};

gboolean on_give_up(gpointer user_data) {
    const auto* give_up = static_cast<GiveUp*>(user_data);
    if (auto req = give_up->req.lock()) {
        if (req->given_up.empty()) req->given_up = give_up->why;
        g_cancellable_cancel(req->cancellable.get());
    }
    return G_SOURCE_REMOVE;
}

AttachedSourcePtr give_up_after(const std::shared_ptr<Request>& req, gint64 ms, std::string why) {
    const auto clamped = std::clamp<gint64>(ms, 1, G_MAXUINT);
    AttachedSourcePtr timer(g_timeout_source_new(static_cast<guint>(clamped)));
    g_source_set_callback(timer.get(), on_give_up, new GiveUp{req, std::move(why)},
                          [](gpointer p) { delete static_cast<GiveUp*>(p); });
    g_source_attach(timer.get(), g_main_context_get_thread_default());
    return timer;
}

void restart_body_idle_timer(const std::shared_ptr<Request>& req) {
    req->body_idle_timer = give_up_after(req, req->limits.idle.count(), kBodyIdle);
}

void on_body_piece(GObject* source, GAsyncResult* result, gpointer user_data);

void read_body_piece(Pending* pending) {
    auto& req = pending->req;
    g_input_stream_read_bytes_async(req->body_stream.get(), kChunkSize, G_PRIORITY_DEFAULT,
                                    req->cancellable.get(), on_body_piece, pending);
}

void on_body_piece(GObject* source, GAsyncResult* result, gpointer user_data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(user_data));
    auto req = pending->req;
    GErrorPtr err;
    GBytesPtr piece(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, out(err)));
    gsize size = 0;
    const auto* data =
        piece ? static_cast<const char*>(g_bytes_get_data(piece.get(), &size)) : nullptr;
    if (piece && size > 0 && !req->cancelled && req->given_up.empty()) {
        // Counted as it arrives, decoded: neither an endless body nor a small one that
        // decodes to gigabytes is ever held.
        if (size <= req->limits.size && req->body.size() <= req->limits.size - size) {
            req->body.append(data, size);
            restart_body_idle_timer(req);
            read_body_piece(pending.release());
            return;
        }
        req->given_up = too_large(req->limits.size);
    }

    req->body_idle_timer.reset();
    req->body_late_timer.reset();
    if (auto registry = pending->registry.lock()) registry->forget(req);
    if (req->cancelled || !piece || !req->given_up.empty()) {
        // Cancelled first, so that closing the stream drops the connection with the rest of the
        // body instead of reading it.
        g_cancellable_cancel(req->cancellable.get());
        discard_stream(req->body_stream, req->cancellable.get());
        req->body.clear();
        req->body.shrink_to_fit();
        const std::string error = req->cancelled           ? kCancelled
                                  : !req->given_up.empty() ? req->given_up
                                                           : error_text(err.get());
        // A body cut by the network is the page's failure like any other, with its cause.
        const bool network = err && !req->cancelled && req->given_up.empty();
        const std::string_view cause =
            network ? failure_cause(FailureFacts{.domain = err->domain, .code = err->code}) : "";
        record_failure(*req, error == kCancelled ? error : "body failed: " + error, 0, cause);
        finish_body(req, failure(network ? with_cause(cause, error) : error));
        return;
    }
    // The end of the body.
    g_input_stream_close(req->body_stream.get(), nullptr, nullptr);
    req->body_stream.reset();
    finish_body(req, std::exchange(req->body, {}));
}

} // namespace

std::string_view failure_cause(const FailureFacts& f) {
    constexpr guint kClock = G_TLS_CERTIFICATE_NOT_ACTIVATED | G_TLS_CERTIFICATE_EXPIRED;
    if (f.status == SOUP_STATUS_PROXY_AUTHENTICATION_REQUIRED) return "proxy_clave";
    if (f.domain == G_IO_ERROR &&
        (f.code == G_IO_ERROR_PROXY_AUTH_FAILED || f.code == G_IO_ERROR_PROXY_NEED_AUTH))
        return "proxy_clave";
    if (f.certificate != 0 || (f.domain == G_TLS_ERROR && f.code == G_TLS_ERROR_BAD_CERTIFICATE)) {
        // Out of its dates and nothing else wrong: the service's certificate is fine for
        // everyone whose clock is right.
        const guint flags = f.certificate;
        return (flags & kClock) && !(flags & ~kClock) ? "reloj" : "certificado";
    }
    if (f.domain == G_TLS_ERROR) return f.code == G_TLS_ERROR_EOF ? "cortada" : "red";
    if (f.domain == G_IO_ERROR &&
        (f.code == G_IO_ERROR_PROXY_FAILED || f.code == G_IO_ERROR_PROXY_NOT_ALLOWED))
        return "proxy_caido";
    if (f.through_proxy && may_be_the_proxy_code(f.domain, f.code)) return "proxy_caido";
    if (f.domain == G_RESOLVER_ERROR) return "nombre";
    if (f.domain == G_IO_ERROR &&
        (f.code == G_IO_ERROR_CONNECTION_CLOSED || f.code == G_IO_ERROR_PARTIAL_INPUT))
        return "cortada";
    return "red";
}

std::string with_cause(std::string_view cause, std::string_view text) {
    std::string out;
    out.reserve(cause.size() + text.size() + 2 * kCauseMark.size());
    out.append(kCauseMark).append(cause).append(kCauseMark).append(text);
    return out;
}

std::string_view cause_of(std::string_view text) {
    if (!text.starts_with(kCauseMark)) return {};
    const auto end = text.find(kCauseMark, kCauseMark.size());
    if (end == std::string_view::npos) return {};
    return text.substr(kCauseMark.size(), end - kCauseMark.size());
}

std::optional<std::string> request_refusal(const HttpRequest& request) {
    if (request.method != "GET" && request.method != "POST")
        return "method not allowed" + shown_name(request.method) + " (GET and POST only)";
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || !is_header_value(value)) return "invalid header" + shown_name(name);
        if (is_reserved_header(name)) return "header not allowed" + shown_name(name);
    }
    return std::nullopt;
}

HttpFacility::HttpFacility() : impl_(std::make_unique<Impl>()) {}
HttpFacility::HttpFacility(HttpFacility&&) noexcept = default;
HttpFacility& HttpFacility::operator=(HttpFacility&&) noexcept = default;

Result<HttpFacility> HttpFacility::create(std::string origin, const std::string& extra_ca) {
    HttpFacility http;
    http.impl_->origin = std::move(origin);
    // The default of two connections per host would queue a code request behind a held wait and
    // a heartbeat; each page keeps a few requests in flight at once. An unused connection is
    // kept for 90 s, not libsoup's 60: the heartbeat comes once a minute, and a connection
    // closed just before it means a new TLS handshake every minute.
    http.impl_->session = GRef<SoupSession>::adopt(soup_session_new_with_options(
        "max-conns-per-host", 8, "max-conns", 16, "idle-timeout", kIdleConnectionSeconds, nullptr));
    if (!extra_ca.empty()) {
        if (auto trusted = http.trust_extra_ca(extra_ca); !trusted) return trusted.error();
    }
    return http;
}

Result<void> HttpFacility::trust_extra_ca(const std::string& path) {
    GErrorPtr err;
    auto db = GRef<GTlsDatabase>::adopt(g_tls_file_database_new(path.c_str(), out(err)));
    if (!db)
        return failure("cannot load the CA bundle " + path + ": " +
                       (err ? err->message : "unknown error"));
    impl_->extra_ca = std::move(db);
    return {};
}

HttpFacility::~HttpFacility() {
    if (!impl_) return; // moved from
    desktop::expect_ui_thread();
    // Pending operations end later on the main loop; their callbacks are dropped, not run.
    for (auto& [key, req] : impl_->registry->requests) {
        req->on_head = nullptr;
        req->on_body = nullptr;
        req->cancelled = true;
        g_cancellable_cancel(req->cancellable.get());
        if (!req->reading_body) discard_stream(req->body_stream, req->cancellable.get());
    }
    impl_->registry->requests.clear();
}

void HttpFacility::send(std::string key, HttpRequest request, HeadCallback on_head) {
    desktop::expect_ui_thread();
    if (!in_scope(impl_->origin, request.url)) {
        log::record(log::Level::Warning, "scope",
                    "refused an address outside the service: " + loggable_address(request.url));
        on_head(failure("url not allowed on the configured scope: " + request.url));
        return;
    }
    if (impl_->registry->requests.contains(key)) {
        on_head(failure("a request with this key is already in flight"));
        return;
    }
    if (auto refusal = request_refusal(request)) {
        on_head(failure(*refusal));
        return;
    }

    auto message =
        GRef<SoupMessage>::adopt(soup_message_new(request.method.c_str(), request.url.c_str()));
    if (!message) {
        on_head(failure("invalid url: " + request.url));
        return;
    }
    // A redirect comes back as its own status: following it could carry the token elsewhere.
    soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
    if (request.repeatable) soup_message_add_flags(message.get(), SOUP_MESSAGE_IDEMPOTENT);

    std::optional<std::string> content_type;
    SoupMessageHeaders* out_headers = soup_message_get_request_headers(message.get());
    for (const auto& [name, value] : request.headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
            content_type = value;
            continue;
        }
        soup_message_headers_append(out_headers, name.c_str(), value.c_str());
    }
    if (request.body) {
        GBytesPtr bytes(g_bytes_new(request.body->data(), request.body->size()));
        soup_message_set_request_body_from_bytes(
            message.get(), content_type ? content_type->c_str() : nullptr, bytes.get());
    } else if (content_type) {
        soup_message_headers_replace(out_headers, "Content-Type", content_type->c_str());
    }

    auto req = std::make_shared<Request>();
    req->key = key;
    req->method = request.method;
    req->route = route_of(request.url);
    req->url = request.url;
    req->started_us = g_get_monotonic_time();
    req->message = message;
    req->cancellable = GRef<GCancellable>::adopt(g_cancellable_new());
    req->extra_ca = impl_->extra_ca;
    req->limits = impl_->body_limits;
    req->on_head = std::move(on_head);
    // Connected also without an extra CA, so that a refused certificate is logged. The request
    // keeps both the message and the CA.
    connect_for_life(message.get(), "accept-certificate", on_accept_certificate,
                     req->extra_ca.get());
    impl_->registry->requests.emplace(std::move(key), req);

    soup_session_send_async(impl_->session.get(), message.get(), G_PRIORITY_DEFAULT,
                            req->cancellable.get(), on_sent, new Pending{req, impl_->registry});
}

void HttpFacility::read_body(const std::string& key, BodyCallback on_body) {
    desktop::expect_ui_thread();
    auto it = impl_->registry->requests.find(key);
    if (it == impl_->registry->requests.end()) {
        on_body(failure("no such request"));
        return;
    }
    auto req = it->second;
    if (!req->body_stream || req->reading_body) {
        on_body(failure(req->reading_body ? "the body is already being read"
                                          : "the response has not arrived"));
        return;
    }
    req->reading_body = true;
    req->on_body = std::move(on_body);
    restart_body_idle_timer(req);
    const gint64 since_head_ms = (g_get_monotonic_time() - req->head_us) / 1000;
    req->body_late_timer = give_up_after(req, req->limits.deadline.count() - since_head_ms,
                                         too_late(req->limits.deadline));
    read_body_piece(new Pending{req, impl_->registry});
}

void HttpFacility::set_body_limits(BodyLimits limits) {
    impl_->body_limits = limits;
}

void HttpFacility::cancel(const std::string& key) {
    desktop::expect_ui_thread();
    auto it = impl_->registry->requests.find(key);
    if (it == impl_->registry->requests.end()) return;
    auto req = it->second;
    impl_->registry->requests.erase(it);
    req->cancelled = true;
    // A pending send or body read ends with "cancelled" on the main loop. A head already
    // delivered with no body read pending has nothing left to call back: closing the stream
    // drops the response.
    g_cancellable_cancel(req->cancellable.get());
    if (!req->reading_body) discard_stream(req->body_stream, req->cancellable.get());
}

bool HttpFacility::cancel_unanswered(const std::string& key) {
    desktop::expect_ui_thread();
    auto it = impl_->registry->requests.find(key);
    if (it == impl_->registry->requests.end()) return false;
    if (it->second->body_stream || it->second->reading_body) return false;
    cancel(key);
    return true;
}

void HttpFacility::cancel_prefix(const std::string& prefix) {
    desktop::expect_ui_thread();
    std::vector<std::string> keys;
    for (const auto& [key, req] : impl_->registry->requests)
        if (key.starts_with(prefix)) keys.push_back(key);
    for (const auto& key : keys)
        cancel(key);
}

} // namespace vantel::page_host
