#include "page_host/bridge_transport.hpp"

#include "page_host/app_scheme.hpp"

namespace vantel::page_host {

std::optional<std::string> transport_refusal(std::string_view method, std::string_view uri,
                                             std::optional<std::string_view> origin) {
    if (method != "POST") return "the bridge takes only POST";
    if (uri != kBridgeUrl) return "not the bridge's address";
    // A page of ours always sends its origin with a fetch to another scheme.
    if (origin != kPageOrigin) return "not from the page's origin";
    return std::nullopt;
}

} // namespace vantel::page_host
