#include "page_host/scope.hpp"

#include "base/glib_ptr.hpp"

#include <optional>
#include <string>

namespace vantel::page_host {

namespace {

struct Endpoint {
    std::string scheme; // lower case (GUri lowers it)
    std::string host;   // as written: no case folding, no IDN mapping
    int port = -1;      // default port of the scheme filled in
    std::string path;
    bool has_query_or_fragment = false;
};

int default_port(const std::string& scheme) {
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    return -1;
}

// The authority exactly as it appears in the text: after "://", up to the first '/', '?' or '#'.
std::optional<std::string_view> raw_authority(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    auto rest = text.substr(sep + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

// Parses an absolute URL with a host. GUri decodes percent-escapes in the host and maps
// non-ASCII hosts to punycode; besides that, the host must appear in the text literally (as
// "host" or "host:digits"), so no spelling that GUri folds into another name can pass as the
// origin.
std::optional<Endpoint> parse(std::string_view text) {
    const std::string owned(text);
    if (owned.find('\0') != std::string::npos) return std::nullopt;
    GErrorPtr err;
    GUriPtr uri(g_uri_parse(owned.c_str(), G_URI_FLAGS_NONE, out(err)));
    if (!uri) return std::nullopt;

    const char* scheme = g_uri_get_scheme(uri.get());
    const char* host = g_uri_get_host(uri.get());
    if (!scheme || !host || !*host) return std::nullopt;
    if (g_uri_get_userinfo(uri.get()) != nullptr) return std::nullopt;

    Endpoint ep;
    ep.scheme = scheme;
    ep.host = host;
    ep.port = g_uri_get_port(uri.get());
    if (ep.port < 0) ep.port = default_port(ep.scheme);
    if (ep.port < 0) return std::nullopt;
    ep.path = g_uri_get_path(uri.get());
    ep.has_query_or_fragment = g_uri_get_query(uri.get()) || g_uri_get_fragment(uri.get());

    const auto authority = raw_authority(text);
    if (!authority) return std::nullopt;
    const std::string literal =
        ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
    if (authority->substr(0, literal.size()) != literal) return std::nullopt;
    const auto port_text = authority->substr(literal.size());
    if (!port_text.empty()) {
        if (port_text.front() != ':') return std::nullopt;
        if (port_text.substr(1).find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
    }
    return ep;
}

} // namespace

bool in_scope(std::string_view origin, std::string_view url) {
    const auto o = parse(origin);
    if (!o || !(o->path.empty() || o->path == "/") || o->has_query_or_fragment) return false;
    const auto u = parse(url);
    if (!u) return false;
    return u->scheme == o->scheme && u->host == o->host && u->port == o->port;
}

} // namespace vantel::page_host
