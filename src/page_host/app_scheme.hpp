// The app-asset URL scheme: answers every request from the stored page files.
#pragma once

#include "page_host/asset_table.hpp"

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

namespace vantel::page_host {

inline constexpr const char* kAppScheme = "vantel";
inline constexpr const char* kPageUrl = "vantel://localhost/index.html";
// The bridge itself travels as script messages, which no policy governs. The configured policy
// text still names the bridge transport's local HTTP address beside ipc:, so it stands here.
inline constexpr const char* kBridgeLocalOrigin = "http://ipc.localhost";

// Which stored asset serves a request path (lookup order: the path, path + ".html",
// path + "/index.html", "index.html"). Returns the asset, or nothing when even index.html
// is missing from the table.
const Asset* lookup_asset(const AssetTable& table, std::string_view request_path);

// Content type for a key by its ending: .html text/html, .js text/javascript, .css text/css.
std::string content_type_for(std::string_view key);

// The document policy: the configured text with the bridge address and the service origin,
// plus `script_hash` after 'self' in script-src.
std::string page_policy(std::string_view service_origin, std::string_view script_hash);

// Decompresses a stored asset; nothing on corrupt data.
std::optional<std::string> decompress(std::span<const unsigned char> brotli);

// Registers the scheme on `context`, serving from `table` (kept by reference: static data).
void register_app_scheme(WebKitWebContext* context, const AssetTable& table,
                         std::string service_origin);

} // namespace vantel::page_host
