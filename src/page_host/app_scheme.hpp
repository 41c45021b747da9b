// The app-asset URL scheme: answers every request from the stored page files.
#pragma once

#include "page_host/asset_table.hpp"

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

namespace vantel::page_host {

// Where each window's page is loaded. The scheme, its one host and the page's origin are parts of
// this address.
inline constexpr const char* kPageUrl = "vantel://localhost/index.html";
namespace parts {
inline constexpr std::string_view kUrl = kPageUrl;
inline constexpr auto kHostStart = kUrl.find("://") + 3;
} // namespace parts
// "vantel": the app-asset scheme.
inline constexpr std::string_view kAppScheme = parts::kUrl.substr(0, parts::kHostStart - 3);
// "localhost": the scheme's one host.
inline constexpr std::string_view kAppHost = parts::kUrl.substr(
    parts::kHostStart, parts::kUrl.find('/', parts::kHostStart) - parts::kHostStart);
// "vantel://localhost": the page's own origin ('self' in the policy).
inline constexpr std::string_view kPageOrigin =
    parts::kUrl.substr(0, parts::kHostStart + kAppHost.size());

// True for an address on the page's origin: the only documents the windows may show.
constexpr bool on_page_origin(std::string_view uri) {
    return uri.starts_with(kPageOrigin) && uri.substr(kPageOrigin.size()).starts_with('/');
}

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
