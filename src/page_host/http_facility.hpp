// HTTP requests that the page has the host carry out (libsoup 3), limited to the HTTP scope.
// UI thread only (checked).
#pragma once

#include "result.hpp"

#include <chrono>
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

// A body that sends no byte for this long is given up; one that keeps moving, however slowly,
// is read to its end. Longer than the page's longest wait for a head (40 s), so a service that
// answers a long-poll's head at once and holds its body is not cut.
inline constexpr std::chrono::milliseconds kBodyIdleLimit{45000};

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
    // refusal "url not allowed on the configured scope: <url>", network failure, cancelled).
    // `key` names the request for read_body and cancel; keys are chosen by the caller.
    void send(std::string key, HttpRequest request, HeadCallback on_head);
    // Reads the whole body of a request whose head has arrived; runs `on_body` once. A body that
    // sends nothing for the idle limit ends with an error.
    void read_body(const std::string& key, BodyCallback on_body);
    // The idle limit of body reads that start from now on (kBodyIdleLimit by default).
    void set_body_idle_limit(std::chrono::milliseconds limit);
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
