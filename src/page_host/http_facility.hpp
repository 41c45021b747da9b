// HTTP requests that the page has the host carry out (libsoup 3), limited to the HTTP scope.
// UI thread only (checked).
#pragma once

#include "base/result.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vantel::page_host {

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    std::map<std::string, std::string> headers;
    std::optional<std::string> body;
    // Sending it twice does no harm (a heartbeat). libsoup then sends it on a connection it
    // keeps open, and again on a new one if the service had closed that; otherwise it opens a
    // new connection for every request whose method is not idempotent (POST), and each new TLS
    // connection costs a handshake and, with GLib's GnuTLS backend before 2.80, a parsed copy
    // of the system's trust store for as long as the connection lives (bench/README.md).
    bool repeatable = false;
};

struct HttpHead {
    int status = 0;
    std::map<std::string, std::string> headers; // lower-case names
};

// What a response body may be: no answer of the service comes near these, and a hostile one
// (endless, a small gzip that decodes to gigabytes, one byte now and then) fails the call as a
// lost connection does.
struct BodyLimits {
    // A body that sends no byte for this long is given up. Longer than the page's longest wait
    // for a head (40 s), so a service that answers a long-poll's head at once and holds its body
    // is not cut.
    std::chrono::milliseconds idle{45000};
    // A body not whole this long after its head is given up, however it keeps moving. The
    // service sends every body at once (a wait's head comes after up to 40 s, its body with
    // it); 20 s carries the largest body the size limit lets through, 4 MiB, over a link of
    // 2 Mbit/s, and a 10,000-request wait answer (1.1 MB) over one of 0.5 Mbit/s.
    std::chrono::milliseconds deadline{20000};
    // The most bytes of body, counted as the page would get them: after Content-Encoding is
    // decoded. The largest honest answer is a wait that lists every waiting request, about
    // 110 bytes each: 10,000 requests make 1.1 MB. 4 MiB leaves that room nearly fourfold and
    // keeps what one hostile answer costs the program to a few megabytes.
    std::size_t size = 4 * 1024 * 1024;
};
inline constexpr BodyLimits kBodyLimits{};

// Why a request got no answer from the service, as the page is told: one of
//   "reloj"       the service's certificate is not valid yet or any more: on a shop's computer
//                 that is almost always the computer's own clock;
//   "certificado" the certificate was refused for another reason;
//   "nombre"      the service's name did not resolve;
//   "proxy_clave" a proxy asks for a password (407): the service never saw the request;
//   "proxy_caido" the proxy cannot be reached;
//   "cortada"     the connection was closed or reset by the other side;
//   "red"         anything else.
struct FailureFacts {
    GQuark domain = 0; // of the GError; 0 when there is none
    int code = 0;
    GTlsCertificateFlags certificate = GTlsCertificateFlags(0); // what a refused one had
    int status = 0;             // the status a proxy answered instead of the service, or 0
    bool through_proxy = false; // the request was to go through a proxy
};
std::string_view failure_cause(const FailureFacts& facts);

// A failure the page sees carries its cause: kCauseMark, the cause, kCauseMark, then the text.
// Failures of the facility's own making (a refusal, a body over a limit) carry none.
inline constexpr std::string_view kCauseMark = "\x05";
std::string with_cause(std::string_view cause, std::string_view text);
// The cause a failure text carries, or "" (none).
std::string_view cause_of(std::string_view text);

// Why the facility does not carry `request` out, or nothing: the page may use the methods GET
// and POST only, and may not set headers that the HTTP layer owns (Host, Content-Length,
// Transfer-Encoding, Connection, Upgrade, TE, Trailer, Proxy-*) nor Cookie, in any case;
// header names must be tokens and values free of line breaks and NUL. The URL is not looked at.
std::optional<std::string> request_refusal(const HttpRequest& request);

class HttpFacility {
  public:
    // `origin`: the service origin (the scope); `extra_ca`: absolute path of an extra CA
    // bundle trusted besides the system store, or empty. Fails when that bundle cannot be read.
    static Result<HttpFacility> create(std::string origin, const std::string& extra_ca);
    // Trusts the CA bundle at `path` besides the system store, for requests sent from now on
    // (what create() does with its `extra_ca`). Fails, changing nothing, when it cannot be read.
    Result<void> trust_extra_ca(const std::string& path);
    HttpFacility(HttpFacility&&) noexcept;
    HttpFacility& operator=(HttpFacility&&) noexcept;
    ~HttpFacility();

    // An error's text is the refusal or failure the page sees.
    using HeadCallback = std::function<void(Result<HttpHead> head)>;
    using BodyCallback = std::function<void(Result<std::string> body)>;

    // Sends the request; `on_head` runs once, with the head or with an error text (scope
    // refusal "url not allowed on the configured scope: <url>", a refusal of request_refusal,
    // a declared Content-Length over the size limit, network failure with its cause (see
    // with_cause), a proxy's 407 as the failure "proxy_clave", cancelled). A refused
    // request has its answer before send() returns, and nothing is sent.
    // `key` names the request for read_body and cancel; keys are chosen by the caller.
    void send(std::string key, HttpRequest request, HeadCallback on_head);
    // Reads the whole body of a request whose head has arrived; runs `on_body` once. A body over
    // the limits (BodyLimits) ends with an error, and its connection is dropped.
    void read_body(const std::string& key, BodyCallback on_body);
    // The body limits of requests sent from now on (kBodyLimits by default).
    void set_body_limits(BodyLimits limits);
    // Cancels the request at either stage; its pending callback runs with an error.
    void cancel(const std::string& key);
    // Cancels the request only while its head has not arrived, as cancel() does; a request whose
    // head has arrived goes on (its body is read to its end). False when nothing was cancelled.
    bool cancel_unanswered(const std::string& key);
    // Cancels every request whose key starts with `prefix` (a page that went away).
    void cancel_prefix(const std::string& prefix);

  private:
    HttpFacility();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vantel::page_host
