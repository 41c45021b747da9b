// The HTTP scope: which URLs the page may have the host request.
#pragma once

#include <string_view>

namespace vantel::page_host {

// True when `url` lies under `origin` ("https://host[:port]"): same scheme, host and port
// after parsing, no userinfo, any path and query.
bool in_scope(std::string_view origin, std::string_view url);

} // namespace vantel::page_host
