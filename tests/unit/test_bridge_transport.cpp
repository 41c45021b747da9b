// What the host takes as a page's envelope on the bridge's scheme.
#include "page_host/bridge_transport.hpp"

#include <gtest/gtest.h>

using namespace vantel::page_host;

// Method, address and origin must all match. Each refused case changes just one of them from the
// accepted first line, so a failure points at the check that let it through.
TEST(BridgeTransport, OnlyAPostToTheBridgesAddressFromThePagesOriginIsAnEnvelope) {
    struct Case {
        const char* what;
        const char* method;
        const char* uri;
        std::optional<std::string_view> origin;
        bool taken;
    };
    // The comparison is exact: one character after the address's slash, or a slash after the
    // origin, is enough for a refusal. A missing origin and the text "null" are different inputs,
    // and both are refused.
    const Case cases[] = {
        {"the page's post", "POST", "ipc://localhost/", "vantel://localhost", true},
        {"a GET", "GET", "ipc://localhost/", "vantel://localhost", false},
        {"no method", "", "ipc://localhost/", "vantel://localhost", false},
        {"another path", "POST", "ipc://localhost/x", "vantel://localhost", false},
        {"a query", "POST", "ipc://localhost/?x", "vantel://localhost", false},
        {"another host", "POST", "ipc://otro/", "vantel://localhost", false},
        {"no origin (a navigation)", "POST", "ipc://localhost/", std::nullopt, false},
        {"an opaque origin", "POST", "ipc://localhost/", "null", false},
        {"another origin", "POST", "ipc://localhost/", "https://servicio.prueba", false},
        {"the origin with a path", "POST", "ipc://localhost/", "vantel://localhost/", false},
    };
    // An empty result means the envelope is taken, hence the negation.
    for (const auto& c : cases)
        EXPECT_EQ(!transport_refusal(c.method, c.uri, c.origin).has_value(), c.taken) << c.what;
}
