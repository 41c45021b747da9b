/*
 * Serves the page's files to WebKit from Brotli-compressed assets held in a table in memory.
 * Registration builds the policy text once and ties it, with a reference to the table, to the web
 * context. Each request then passes through a host check, a key lookup and decompression, and ends
 * in a response stream or in an error. Nothing decompressed is cached, so a repeated request does
 * the work again.
 */
#include "page_host/app_scheme.hpp"

#include "base/glib_ptr.hpp"

#include <brotli/decode.h>
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <array>
#include <memory>
#include <utility>

namespace vantel::page_host {

namespace {

// Linear search on the exact, case-sensitive key; the result points into the table's own storage.
const Asset* find_key(const AssetTable& table, std::string_view key) {
    for (const Asset& a : table.assets)
        if (a.key == key) return &a;
    return nullptr;
}

bool is_html(std::string_view key) {
    return key.ends_with(".html");
}

// Shared by every request on the context; the table is only referenced, so it must outlive the
// context.
struct SchemeServer {
    const AssetTable& table;
    std::string policy;
};

// WebKit only borrows the error for the call; the wrapper frees it on return.
void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, code, message));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
    const auto& server = *static_cast<const SchemeServer*>(user_data);

    // Only the page's own origin is served; any other host on the scheme is not ours.
    GUriPtr uri(g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr));
    // The host text belongs to `uri`, which must stay alive through the comparison. An address
    // that does not parse, or has no host, gets the same refusal as a foreign one.
    const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
    if (!host || std::string_view(host) != kAppHost) {
        finish_error(request, G_IO_ERROR_NOT_FOUND, "unknown host");
        return;
    }

    const char* path = webkit_uri_scheme_request_get_path(request);
    const Asset* asset = lookup_asset(server.table, path ? path : "");
    if (!asset) {
        finish_error(request, G_IO_ERROR_NOT_FOUND, "no page stored");
        return;
    }
    std::optional<std::string> body = decompress(asset->brotli);
    // Tests for a missing result, not for empty text: a stored file of zero length is still
    // served.
    if (!body) {
        finish_error(request, G_IO_ERROR_INVALID_DATA, "stored page file is damaged");
        return;
    }

    const auto size = static_cast<gint64>(body->size());
    // The bytes are copied, because WebKit may read the stream after this function has returned
    // and `body` is gone.
    GBytesPtr bytes(g_bytes_new(body->data(), body->size()));
    auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response =
        GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    // The type follows the key that was found, not the path asked for: a missing "/a.js" that
    // falls back to "/index.html" goes out as text/html.
    webkit_uri_scheme_response_set_content_type(response.get(),
                                                content_type_for(asset->key).c_str());
    if (is_html(asset->key)) {
        Handle<SoupMessageHeaders, soup_message_headers_unref> headers(
            soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
        soup_message_headers_append(headers.get(), "Content-Security-Policy",
                                    server.policy.c_str());
        // The response takes over the headers.
        webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
    }
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

const Asset* lookup_asset(const AssetTable& table, std::string_view request_path) {
    std::string path = request_path.empty() ? std::string("index.html") : std::string(request_path);
    if (!request_path.empty() && path.front() == '/') path.erase(0, 1);

    // For "/ayuda" the keys tried are "/ayuda", "/ayuda.html", "/ayuda/index.html" and
    // "/index.html". A bare "/" leaves an empty path and reaches the page through the last one.
    const std::array<std::string, 4> candidates = {"/" + path, "/" + path + ".html",
                                                   "/" + path + "/index.html", "/index.html"};
    for (const auto& key : candidates)
        if (const Asset* a = find_key(table, key)) return a;
    return nullptr;
}

std::string content_type_for(std::string_view key) {
    if (key.ends_with(".html")) return "text/html";
    if (key.ends_with(".js")) return "text/javascript";
    if (key.ends_with(".css")) return "text/css";
    return "application/octet-stream";
}

std::string page_policy(std::string_view service_origin, std::string_view script_hash) {
    std::string script_src = "script-src 'self'";
    // The hash goes in as given, so it must already carry the single quotes that a policy source
    // needs.
    if (!script_hash.empty()) {
        script_src += ' ';
        script_src += script_hash;
    }
    std::string policy = "default-src 'self'; ";
    policy += script_src;
    // The bridge travels as script messages, which no policy governs: the page connects to the
    // service only.
    policy += "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ";
    policy += service_origin;
    return policy;
}

std::optional<std::string> decompress(std::span<const unsigned char> brotli) {
    Handle<BrotliDecoderState, BrotliDecoderDestroyInstance> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) return std::nullopt;

    std::string out;
    std::size_t available_in = brotli.size();
    const uint8_t* next_in = brotli.data();
    for (;;) {
        // With no output room offered, the decoder keeps the output in its own buffer. Each chunk
        // taken from it is valid only until the next decoder call, so it is appended at once.
        std::size_t available_out = 0;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            state.get(), &available_in, &next_in, &available_out, nullptr, nullptr);
        while (BrotliDecoderHasMoreOutput(state.get())) {
            std::size_t n = 0;
            const uint8_t* chunk = BrotliDecoderTakeOutput(state.get(), &n);
            out.append(reinterpret_cast<const char*>(chunk), n);
        }
        // The whole input is offered up front, so a request for more input means a truncated
        // stream; empty input ends that way too.
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream mean the data is not what was stored.
            if (available_in != 0) return std::nullopt;
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            continue;
        default: // an error, or a stream cut short
            return std::nullopt;
        }
    }
}

void register_app_scheme(WebKitWebContext* context, const AssetTable& table,
                         std::string service_origin) {
    // `kAppScheme` is a view into the longer page address with no terminator after "vantel", hence
    // the string copy before `c_str()`.
    auto server = std::make_unique<SchemeServer>(
        SchemeServer{table, page_policy(service_origin, table.script_hash)});
    // The context keeps the server for its lifetime and deletes it with the destroy notify.
    webkit_web_context_register_uri_scheme(
        context, std::string(kAppScheme).c_str(), serve, server.release(),
        [](gpointer p) { delete static_cast<SchemeServer*>(p); });
}

} // namespace vantel::page_host
