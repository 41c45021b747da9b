#include "page_host/scope.hpp"

#include <gtest/gtest.h>

#include <string>

using vantel::page_host::in_scope;

namespace {

constexpr const char* kOrigin = "https://fichaje.example.es";

struct ScopeCase {
    const char* what;
    std::string url;
    bool admitted;
};

} // namespace

TEST(Scope, AdmitsOnlyTheExactOrigin) {
    const ScopeCase cases[] = {
        // Admitted: anything on the origin itself.
        {"origin with path and query",
         "https://fichaje.example.es/api/fichaje/pantalla/espera?tengo=a%2Cb", true},
        {"origin with empty query",
         "https://fichaje.example.es/api/fichaje/pantalla/espera?tengo=", true},
        {"bare origin", "https://fichaje.example.es", true},
        {"origin with root path", "https://fichaje.example.es/", true},
        {"explicit default port", "https://fichaje.example.es:443/api", true},
        {"query right after host", "https://fichaje.example.es?x=1", true},
        {"path that names another host", "https://fichaje.example.es/https://evil.example/", true},
        {"at sign in the path", "https://fichaje.example.es/a@evil.example", true},

        // Refused: another endpoint.
        {"other scheme", "http://fichaje.example.es/api", false},
        {"other scheme on the same port", "http://fichaje.example.es:443/api", false},
        {"websocket scheme", "wss://fichaje.example.es/api", false},
        {"other port", "https://fichaje.example.es:8443/api", false},
        {"other host", "https://evil.example/api", false},
        {"suffix host", "https://fichaje.example.es.evil.example/api", false},
        {"origin as a label of another host", "https://fichaje.example.esevil.example/api", false},
        {"subdomain of the origin", "https://a.fichaje.example.es/api", false},
        {"parent domain", "https://example.es/api", false},

        // Refused: userinfo, in any form.
        {"origin as userinfo", "https://fichaje.example.es@evil.example/api", false},
        {"userinfo with password", "https://user:pass@fichaje.example.es/api", false},
        {"empty userinfo", "https://@fichaje.example.es/api", false},
        {"backslash before at sign", "https://fichaje.example.es\\@evil.example/api", false},

        // Refused: other spellings of a host name.
        {"upper-case host", "https://FICHAJE.example.es/api", false},
        {"mixed-case host", "https://Fichaje.Example.Es/api", false},
        {"trailing dot", "https://fichaje.example.es./api", false},
        {"IDN look-alike, unicode", "https://fichaje.exämple.es/api", false},
        {"IDN look-alike, punycode", "https://fichaje.xn--exmple-cua.es/api", false},
        {"full-width letters folding to the origin", "https://\xef\xbd\x86ichaje.example.es/api",
         false},
        {"percent-encoded host letter", "https://%66ichaje.example.es/api", false},
        {"percent-encoded dot", "https://fichaje%2Eexample.es/api", false},
        {"space after host", "https://fichaje.example.es /api", false},

        // Refused: not a usable absolute URL.
        {"empty", "", false},
        {"relative path", "/api/fichaje/pantalla", false},
        {"scheme-relative", "//fichaje.example.es/api", false},
        {"no authority", "https:fichaje.example.es/api", false},
        {"no host", "https:///api", false},
        {"garbage", "not a url at all", false},
        {"bad port", "https://fichaje.example.es:99999/api", false},
        {"embedded NUL", std::string("https://fichaje.example.es\0.evil.example/", 41), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(in_scope(kOrigin, c.url), c.admitted) << c.what << ": " << c.url;
    }
}

TEST(Scope, PortsAndLiteralAddresses) {
    const struct {
        const char* origin;
        const char* url;
        bool admitted;
    } cases[] = {
        {"https://127.0.0.1:8443", "https://127.0.0.1:8443/api?x=1", true},
        {"https://127.0.0.1:8443", "https://127.0.0.1/api", false},
        {"https://127.0.0.1:8443", "https://127.0.0.1:8444/api", false},
        {"https://127.0.0.1:8443", "https://localhost:8443/api", false},
        {"https://127.0.0.1:8443", "https://127.0.0.1.evil.example:8443/api", false},
        {"https://[::1]:8443", "https://[::1]:8443/api", true},
        {"https://[::1]:8443", "https://[::2]:8443/api", false},
        // The default port written out on the origin side matches an URL that leaves it out.
        {"https://fichaje.example.es:443", "https://fichaje.example.es/api", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(in_scope(c.origin, c.url), c.admitted) << c.origin << " vs " << c.url;
    }
}

TEST(Scope, MalformedOriginAdmitsNothing) {
    for (const char* origin : {"", "fichaje.example.es", "https://fichaje.example.es/api",
                               "https://user@fichaje.example.es", "https://fichaje.example.es?x"}) {
        EXPECT_FALSE(in_scope(origin, "https://fichaje.example.es/api")) << origin;
    }
}
