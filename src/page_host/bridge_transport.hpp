// How envelopes travel between a page and the host: the page posts each one, as JSON, to the
// bridge's address on a URL scheme of its own, and the host answers the request with the
// envelope's answer (bridge_answers.hpp). A fetch costs WebKit far less than a script message,
// which makes and drops a JavaScriptCore VM in both processes for every message that comes more
// than 10 s after the one before (bench/README.md, "Where the cost goes").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantel::page_host {

// The scheme is the one the page's policy admits in connect-src.
inline constexpr const char* kBridgeScheme = "ipc";
// Where the bridge script posts (src/page_host/bridge.js says the same).
inline constexpr std::string_view kBridgeUrl = "ipc://localhost/";
// No envelope a page sends comes near this: its largest is a log line or a request body.
inline constexpr std::size_t kEnvelopeLimit = 1024 * 1024;

// Why a request on the bridge's scheme is not an envelope from the page, or nothing when it is:
// only a POST to the bridge's address from the page's own origin is.
std::optional<std::string> transport_refusal(std::string_view method, std::string_view uri,
                                             std::optional<std::string_view> origin);

} // namespace vantel::page_host
