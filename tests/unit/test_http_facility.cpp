// The HTTP facility against a real HTTPS server in this process: a throwaway CA and a server
// certificate for 127.0.0.1 are made with openssl in a temporary folder, and a SoupServer
// answers on the loopback address while the test drives the main loop.
#include "base/glib_ptr.hpp"
#include "desktop/threads/ui_queue.hpp"
#include "log_capture.hpp"
#include "page_host/http_facility.hpp"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

using vantel::GCharPtr;
using vantel::GErrorPtr;
using vantel::GRef;
using vantel::out;
using vantel::page_host::HttpFacility;
using vantel::page_host::HttpHead;
using vantel::page_host::HttpRequest;
namespace fs = std::filesystem;

namespace {

// Runs the default main context until `done` holds or the deadline passes. The default limit
// only bounds a failure: the sanitizer build runs at the lowest priority beside the end-to-end
// tests, where one TLS handshake can take seconds.
bool run_until(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A ticking source so that a blocking iteration wakes up to look at the clock.
    const guint tick = g_timeout_add(
        10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    // The condition is tested before the loop runs, so a wait for something that already holds
    // returns without dispatching anything.
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    // The tick has to go: left behind, it would dispatch every 10 ms, and settle_main_loop would
    // never see its 200 ms of quiet.
    g_source_remove(tick);
    // Asked once more, so a condition that came true in the last iteration counts even if the
    // deadline passed meanwhile.
    return done();
}

// Runs what the default main context has to do until it has had nothing for a while, within a
// limit: work that another thread finishes is posted there a moment later.
void settle_main_loop() {
    using std::chrono::steady_clock;
    // Bounds the wait when some source keeps dispatching and the loop never falls quiet.
    const auto deadline = steady_clock::now() + std::chrono::seconds(5);
    auto quiet_since = steady_clock::now();
    while (steady_clock::now() < deadline &&
           steady_clock::now() - quiet_since < std::chrono::milliseconds(200)) {
        // A non-blocking iteration returns true when it dispatched something, which restarts the
        // 200 ms of quiet. Otherwise a 1 ms sleep keeps the loop from spinning while another
        // thread finishes its work.
        if (g_main_context_iteration(nullptr, FALSE))
            quiet_since = steady_clock::now();
        else
            g_usleep(1000);
    }
}

// Runs openssl to its end with dir as the working directory, so the bare file names in args are
// read and written there. Throws if the program cannot be started or exits with a failure. The
// argument array borrows the strings in args and must end with a null pointer.
void run_openssl(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<const char*> argv{"openssl"};
    for (const auto& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int status = 0;
    GErrorPtr err;
    char* o = nullptr;
    char* e = nullptr;
    const gboolean ok =
        g_spawn_sync(dir.c_str(), const_cast<char**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH,
                     nullptr, nullptr, &o, &e, &status, out(err));
    // Takes over both output buffers before the checks below can throw. The raw pointer e stays
    // usable for the message because err_text keeps the buffer alive until the function returns.
    GCharPtr out_text(o), err_text(e);
    if (!ok) throw std::runtime_error(std::string("cannot run openssl: ") + err->message);
    // A successful spawn only says that the program started; its exit status has to be checked on
    // its own.
    if (!g_spawn_check_wait_status(status, nullptr))
        throw std::runtime_error("openssl " + args.front() + " failed: " + (e ? e : ""));
}

// Makes a self-signed authority as name.key and name.pem in dir. The extensions mark it as an
// authority that may sign certificates, without which a verifier would not accept what it signs.
// The key is stored unencrypted, so the later signing step asks for no passphrase.
void make_ca(const fs::path& dir, const std::string& name) {
    run_openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "2",
                      "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

struct TempDir {
    fs::path path;
    TempDir() {
        GErrorPtr err;
        GCharPtr tmp(g_dir_make_tmp("http-facility-XXXXXX", out(err)));
        if (!tmp) throw std::runtime_error(err->message);
        path = tmp.get();
    }
    ~TempDir() {
        // The error code overload is used so that a file that cannot be removed does not throw out
        // of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // A copy would remove the same folder a second time, while the other object still counts on
    // it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// Throwaway key material in a temporary folder, made on first use and removed at exit.
struct Certs {
    // Must be declared before dir, which is initialised from its path: members are initialised in
    // the order of their declaration.
    TempDir tmp;
    fs::path dir = tmp.path;
    std::string ca;       // the CA that signed the server certificate
    std::string other_ca; // a CA that signed nothing here
    std::string server;   // server certificate followed by its CA
    std::string server_key;

    // The order matters: the authorities come first because the server's request is signed with
    // test-ca.key, and the extension file must be on disk before that signing. The paths are
    // stored at the end, when the files they name exist.
    Certs() {
        make_ca(dir, "test-ca");
        make_ca(dir, "other-ca");
        {
            // The inner block closes the stream, and so flushes the file, before openssl reads it.
            // The certificate names only the loopback IP address, so a client that connects to
            // "localhost" sees a name that does not match.
            std::ofstream ext(dir / "server.ext");
            ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
        }
        // Two steps: this one makes the server's key and a signing request, and the next turns the
        // request into a certificate signed by test-ca, with the extensions taken from server.ext.
        run_openssl(dir,
                    {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
        run_openssl(dir, {"x509", "-req", "-in", "server.csr", "-CA", "test-ca.pem", "-CAkey",
                          "test-ca.key", "-CAcreateserial", "-out", "server-only.pem", "-days", "2",
                          "-extfile", "server.ext"});
        {
            std::ofstream chain(dir / "server.pem");
            // The server's own certificate goes first and its issuer after it, the order in which
            // a TLS chain is presented. The block closes the file before a server loads it.
            chain << std::ifstream(dir / "server-only.pem").rdbuf()
                  << std::ifstream(dir / "test-ca.pem").rdbuf();
        }
        ca = dir / "test-ca.pem";
        other_ca = dir / "other-ca.pem";
        server = dir / "server.pem";
        server_key = dir / "server.key";
    }
};

const Certs& certs() {
    // Shared by all the tests in the program, since making keys means starting openssl several
    // times. If the constructor throws, the pointer stays empty and the next call tries again.
    static std::unique_ptr<Certs> made;
    if (!made) made = std::make_unique<Certs>();
    return *made;
}

// What the server saw of one request.
struct Seen {
    std::string method;
    std::string path;
    std::string query;
    // A list of pairs and not a map, so that a header sent twice shows up as two entries.
    std::vector<std::pair<std::string, std::string>> headers; // lower-case names
    std::string body;
    guint16 port = 0; // the client's: one per connection

    // Gives the values in the order received. Comparing the result with a one-element vector
    // therefore checks both the value and that the header came exactly once. The name must be
    // given in lower case.
    std::vector<std::string> header(const std::string& name) const {
        std::vector<std::string> values;
        for (const auto& [n, v] : headers)
            if (n == name) values.push_back(v);
        return values;
    }
};

// At one byte every 100 ms this makes a body of about 2.5 s, longer than the 1000 ms idle limit
// and the 500 ms deadline that the tests set, while no single gap comes near the idle limit.
constexpr int kDripBytes = 25;

// Routes: /echo answers 200 at once; /redirect answers 302 to /echo; /hold never answers;
// /slow sends its head and a first piece of body, and the rest only when finish_slow() runs;
// /drip sends its head, then one byte every 100 ms, kDripBytes in all; /cut sends its head (100
// bytes to come) and 11 bytes of body, then drops the connection; /sized?n=N[&chunked] answers N
// bytes of "a", declared by Content-Length or chunked; /endless sends chunks of body until the
// client goes; /bomb answers a small gzip body that decodes to 64 MiB of zeros.
class TestServer {
  public:
    TestServer() {
        GErrorPtr err;
        auto cert = GRef<GTlsCertificate>::adopt(g_tls_certificate_new_from_files(
            certs().server.c_str(), certs().server_key.c_str(), out(err)));
        if (!cert) throw std::runtime_error(err->message);
        server_ = GRef<SoupServer>::adopt(static_cast<SoupServer*>(
            g_object_new(SOUP_TYPE_SERVER, "tls-certificate", cert.get(), nullptr)));
        // A null path sends requests for any path to the one handler. It is handed the raw this
        // pointer, so a TestServer must stay where it was built.
        soup_server_add_handler(server_.get(), nullptr, &TestServer::handle, this, nullptr);
        // Port 0 lets the system pick a free port, so test programs running side by side do not
        // collide. The chosen port is read back from the server's address list below.
        if (!soup_server_listen_local(server_.get(), 0,
                                      static_cast<SoupServerListenOptions>(
                                          SOUP_SERVER_LISTEN_HTTPS | SOUP_SERVER_LISTEN_IPV4_ONLY),
                                      out(err)))
            throw std::runtime_error(err->message);
        GSList* uris = soup_server_get_uris(server_.get());
        port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~TestServer() {
        // The timer holds a raw pointer to this object, and settle_main_loop below runs the loop,
        // so the timer must be gone first. It would also dispatch every 100 ms and keep the loop
        // from ever being quiet for 200 ms.
        if (drip_timer_) g_source_remove(drip_timer_);
        // The server closes its connections synchronously, and a close waits for a handshake
        // still reading from its client. The clients share this thread: what they left on the
        // main loop (a failed or cancelled connection closing) must run first, or a handshake
        // whose client is never closed keeps the close waiting for ever.
        settle_main_loop();
        soup_server_disconnect(server_.get());
    }

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    const std::vector<Seen>& seen() const { return seen_; }
    size_t held() const { return held_.size(); }
    size_t slow() const { return slow_.size(); }
    int endless() const { return endless_; }

    // Completes the /slow answers received so far. The server has written the first piece and is
    // waiting for more body, so each message must be unpaused to go on; marking the body complete
    // is what ends the chunked answer.
    void finish_slow() {
        for (auto& msg : slow_) {
            SoupMessageBody* body = soup_server_message_get_response_body(msg.get());
            soup_message_body_append(body, SOUP_MEMORY_COPY, "second-part", 11);
            soup_message_body_complete(body);
            soup_server_message_unpause(msg.get());
        }
        // Lets a head callback tell whether the end of the body had been released by the time it
        // ran.
        slow_finished_ = true;
    }
    bool slow_finished() const { return slow_finished_; }

  private:
    // Records the request before it picks a route, so requests that are held or answered 404 are
    // in seen() too. That is what lets a test prove that nothing was sent by looking at the size
    // of the list.
    static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                       gpointer self_ptr) {
        auto* self = static_cast<TestServer*>(self_ptr);
        Seen s;
        s.method = soup_server_message_get_method(msg);
        s.path = path;
        GUri* uri = soup_server_message_get_uri(msg);
        // A URI without a query gives null, stored here as an empty string; a test cannot tell
        // "/echo" from "/echo?" by this field.
        s.query = g_uri_get_query(uri) ? g_uri_get_query(uri) : "";
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value)) {
            GCharPtr lower(g_ascii_strdown(name, -1));
            s.headers.emplace_back(lower.get(), value);
        }
        vantel::GBytesPtr body(
            soup_message_body_flatten(soup_server_message_get_request_body(msg)));
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(body.get(), &size));
        // An empty GBytes may give a null data pointer, so the empty literal stands in for it.
        s.body.assign(data ? data : "", size);
        if (GSocketAddress* peer = soup_server_message_get_remote_address(msg);
            G_IS_INET_SOCKET_ADDRESS(peer))
            s.port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(peer));
        self->seen_.push_back(std::move(s));

        SoupMessageHeaders* reply = soup_server_message_get_response_headers(msg);
        const std::string p = path;
        if (p == "/echo") {
            soup_message_headers_append(reply, "X-Reply", "Yes");
            // The same header is sent twice on purpose: the client is expected to hand it over as
            // one value, "a, b".
            soup_message_headers_append(reply, "X-Twice", "a");
            soup_message_headers_append(reply, "X-Twice", "b");
            soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY,
                                             "{\"ok\":true}", 11);
            soup_server_message_set_status(msg, 200, nullptr);
        } else if (p == "/redirect") {
            soup_message_headers_append(reply, "Location", "/echo");
            soup_server_message_set_status(msg, 302, nullptr);
        } else if (p == "/hold") {
            // Pausing keeps the server from answering once the handler returns. The extra
            // reference keeps the message in held_, whose size tells a test how many requests have
            // reached the server.
            soup_server_message_pause(msg);
            self->held_.push_back(GRef<SoupServerMessage>::share(msg));
        } else if (p == "/slow") {
            // Chunked encoding allows the head to go out before the length is known. The body gets
            // one piece and is not marked complete, so the answer stays open until finish_slow()
            // ends it.
            soup_message_headers_set_encoding(reply, SOUP_ENCODING_CHUNKED);
            soup_message_headers_append(reply, "Content-Type", "text/plain");
            soup_server_message_set_status(msg, 200, nullptr);
            soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY,
                                     "first-part|", 11);
            self->slow_.push_back(GRef<SoupServerMessage>::share(msg));
        } else if (p == "/cut") {
            // Promises 100 bytes and delivers 11, so the client can tell a broken answer from a
            // short one.
            soup_message_headers_set_content_length(reply, 100);
            soup_server_message_set_status(msg, 200, nullptr);
            soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY,
                                     "first-part|", 11);
            // The delay gives the head and the first piece time to leave before the connection
            // goes. The timer owns a reference to the message, taken with g_object_ref below and
            // released in the callback, so the message is still there when it fires.
            g_timeout_add(
                100,
                [](gpointer m) {
                    // Takes the connection away from the server and closes it directly, which ends
                    // the answer without the missing bytes.
                    vantel::GRef<GIOStream> conn = vantel::GRef<GIOStream>::adopt(
                        soup_server_message_steal_connection(static_cast<SoupServerMessage*>(m)));
                    if (conn) g_io_stream_close(conn.get(), nullptr, nullptr);
                    g_object_unref(m);
                    return gboolean(G_SOURCE_REMOVE);
                },
                g_object_ref(msg));
        } else if (p == "/sized") {
            const bool chunked = s_query_has(self->seen_.back().query, "chunked");
            // The query is expected to start with "n=", which substr(2) drops. stoul stops at the
            // first character that is not a digit, so "262144&chunked" gives 262144.
            const auto n = std::stoul(self->seen_.back().query.substr(2));
            if (chunked) soup_message_headers_set_encoding(reply, SOUP_ENCODING_CHUNKED);
            std::string body(n, 'a');
            soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, body.data(),
                                             body.size());
            // Without this a chunked answer would wait for more body, as /slow does. The other
            // form has its length declared and needs no such mark.
            if (chunked) soup_message_body_complete(soup_server_message_get_response_body(msg));
            soup_server_message_set_status(msg, 200, nullptr);
        } else if (p == "/endless") {
            soup_message_headers_set_encoding(reply, SOUP_ENCODING_CHUNKED);
            soup_server_message_set_status(msg, 200, nullptr);
            SoupMessageBody* body = soup_server_message_get_response_body(msg);
            // Lets the server drop chunks once they are written; otherwise an answer without an
            // end would pile up in memory.
            soup_message_body_set_accumulate(body, FALSE);
            // Every chunk written makes room for the next one.
            auto more = +[](SoupServerMessage* m, gpointer) {
                // Static because the body keeps only the pointer under SOUP_MEMORY_STATIC and
                // writes the bytes after this function has returned.
                static const std::string chunk(64 * 1024, 'e');
                soup_message_body_append(soup_server_message_get_response_body(m),
                                         SOUP_MEMORY_STATIC, chunk.data(), chunk.size());
            };
            g_signal_connect(msg, "wrote-chunk", G_CALLBACK(more), nullptr);
            // The first chunk has to be added by hand: the signal comes only after a chunk was
            // written, and from then on each one brings the next.
            more(msg, nullptr);
            ++self->endless_;
        } else if (p == "/bomb") {
            // The header is set by hand because the bytes are already compressed. The declared
            // length is that of the compressed form, so a client cannot see the decoded size from
            // the head.
            soup_message_headers_append(reply, "Content-Encoding", "gzip");
            const std::string& bomb = gzip_bomb();
            soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, bomb.data(),
                                             bomb.size());
            soup_server_message_set_status(msg, 200, nullptr);
        } else if (p == "/drip") {
            soup_message_headers_set_encoding(reply, SOUP_ENCODING_CHUNKED);
            soup_server_message_set_status(msg, 200, nullptr);
            // Held until the timer's first tick, which adds a byte and unpauses it. The number
            // stored beside the message counts the bytes added so far.
            soup_server_message_pause(msg);
            self->drip_.emplace_back(GRef<SoupServerMessage>::share(msg), 0);
            // One timer serves all the dripping answers, started by the first of them and stopped
            // in the destructor.
            if (!self->drip_timer_) self->drip_timer_ = g_timeout_add(100, &TestServer::drip, self);
        } else {
            soup_server_message_set_status(msg, 404, nullptr);
        }
    }

    static bool s_query_has(const std::string& query, const std::string& word) {
        // The added separators make the search match a whole parameter: "n=5&chunked" becomes
        // "&n=5&chunked&", which contains "&chunked&", while a longer word that merely begins with
        // "chunked" would not match.
        return ("&" + query + "&").find("&" + word + "&") != std::string::npos;
    }

    // 64 MiB of zeros, gzipped once (about 64 KiB).
    static const std::string& gzip_bomb() {
        static const std::string made = [] {
            auto gz = GRef<GConverter>::adopt(
                G_CONVERTER(g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 9)));
            auto zeros = GRef<GOutputStream>::adopt(g_memory_output_stream_new_resizable());
            auto into =
                GRef<GOutputStream>::adopt(g_converter_output_stream_new(zeros.get(), gz.get()));
            // Written 64 times through the compressing stream, so the 64 MiB never sit in memory
            // together.
            const std::string block(1024 * 1024, '\0');
            for (int i = 0; i < 64; ++i)
                g_output_stream_write_all(into.get(), block.data(), block.size(), nullptr, nullptr,
                                          nullptr);
            // Must come before the data is read: closing pushes out what the compressor still
            // holds and the end of the gzip stream. The memory stream keeps its data after it is
            // closed.
            g_output_stream_close(into.get(), nullptr, nullptr);
            auto* memory = G_MEMORY_OUTPUT_STREAM(zeros.get());
            return std::string(static_cast<const char*>(g_memory_output_stream_get_data(memory)),
                               g_memory_output_stream_get_data_size(memory));
        }();
        return made;
    }

    static gboolean drip(gpointer self_ptr) {
        auto* self = static_cast<TestServer*>(self_ptr);
        for (auto& [msg, sent] : self->drip_) {
            // Finished answers stay in the list, so they are skipped here; adding to a completed
            // body would be wrong.
            if (sent == kDripBytes) continue;
            SoupMessageBody* body = soup_server_message_get_response_body(msg.get());
            soup_message_body_append(body, SOUP_MEMORY_COPY, "x", 1);
            // The count goes up with the byte just added, so the 25th byte also completes the
            // body, and the next tick skips the message.
            if (++sent == kDripBytes) soup_message_body_complete(body);
            soup_server_message_unpause(msg.get());
        }
        return G_SOURCE_CONTINUE;
    }

    GRef<SoupServer> server_;
    std::vector<std::pair<GRef<SoupServerMessage>, int>> drip_;
    guint drip_timer_ = 0;
    int port_ = 0;
    std::vector<Seen> seen_;
    std::vector<GRef<SoupServerMessage>> held_;
    std::vector<GRef<SoupServerMessage>> slow_;
    bool slow_finished_ = false;
    int endless_ = 0;
};

// A facility for `origin` trusting `ca`; the test stops when the bundle cannot be read.
HttpFacility facility(const std::string& origin, const std::string& ca) {
    auto http = HttpFacility::create(origin, ca);
    if (!http) throw std::runtime_error(http.error().text);
    return std::move(*http);
}

// The outcome of one request as the caller sees it.
struct Outcome {
    bool head_done = false;
    // After the callback has run, either this is set or head_error is, and body and body_error
    // pair up in the same way.
    std::optional<HttpHead> head;
    std::string head_error;
    bool body_done = false;
    std::optional<std::string> body;
    std::string body_error;

    // The callback keeps a pointer to this Outcome, so the object must stay in place until the
    // callback has run or the facility that holds it is gone. A second call is reported as a
    // failure, which makes the exactly-once rule part of every test that uses it.
    HttpFacility::HeadCallback on_head() {
        return [this](vantel::Result<HttpHead> h) {
            EXPECT_FALSE(head_done) << "head callback ran twice";
            head_done = true;
            if (h)
                head = std::move(*h);
            else
                head_error = h.error().text;
        };
    }
    // Follows the same rules as on_head(): the Outcome must outlive the pending read, and a second
    // call fails the test.
    HttpFacility::BodyCallback on_body() {
        return [this](vantel::Result<std::string> b) {
            EXPECT_FALSE(body_done) << "body callback ran twice";
            body_done = true;
            if (b)
                body = std::move(*b);
            else
                body_error = b.error().text;
        };
    }
};

class HttpFacilityTest : public ::testing::Test {
  protected:
    // The facility checks that it is used on the UI thread: this one.
    void SetUp() override { vantel::desktop::ui_queue_init(); }

    HttpRequest get(const std::string& path) {
        return HttpRequest{server.origin() + path, "GET", {}, std::nullopt};
    }

    // Each test gets a new server, so seen() and held() start empty. As a member of the fixture it
    // outlives the facility, a local of the test body, so the client side is already closing when
    // the server's destructor settles the loop.
    TestServer server;
};

TEST_F(HttpFacilityTest, CarriesMethodHeadersAndBodyAndReturnsTheAnswer) {
    HttpFacility http = facility(server.origin(), certs().ca);

    // The query holds an escaped comma, and the server is expected to see "a%2Cb" as written:
    // decoding it and encoding it again could change it.
    HttpRequest post{server.origin() + "/echo?tengo=a%2Cb",
                     "POST",
                     {{"X-Vantel-Pantalla", "0.1.0"},
                      {"Content-Type", "application/json"},
                      {"Authorization", "Bearer secret-token"}},
                     "{}"};
    Outcome r;
    http.send("p:1", post, r.on_head());
    ASSERT_TRUE(run_until([&] { return r.head_done; })) << "no head";
    ASSERT_TRUE(r.head) << r.head_error;
    EXPECT_EQ(r.head->status, 200);
    EXPECT_EQ(r.head->headers["x-reply"], "Yes");
    EXPECT_EQ(r.head->headers["x-twice"], "a, b");
    EXPECT_EQ(r.head->headers["content-type"], "application/json");
    for (const auto& [name, value] : r.head->headers)
        EXPECT_EQ(name, GCharPtr(g_ascii_strdown(name.c_str(), -1)).get());

    // The body is a second step under the same key: send() reports the head alone, and the body
    // reaches the caller only when it is asked for.
    http.read_body("p:1", r.on_body());
    ASSERT_TRUE(run_until([&] { return r.body_done; })) << "no body";
    ASSERT_TRUE(r.body) << r.body_error;
    EXPECT_EQ(*r.body, "{\"ok\":true}");

    ASSERT_EQ(server.seen().size(), 1u);
    const Seen& s = server.seen()[0];
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.path, "/echo");
    EXPECT_EQ(s.query, "tengo=a%2Cb");
    EXPECT_EQ(s.body, "{}");
    // One-element vectors: the header must have arrived exactly once, so a Content-Type added
    // beside the caller's own would fail here.
    EXPECT_EQ(s.header("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(s.header("authorization"), std::vector<std::string>{"Bearer secret-token"});
    EXPECT_EQ(s.header("x-vantel-pantalla"), std::vector<std::string>{"0.1.0"});

    // A GET without a body carries no body and no Content-Type.
    Outcome g;
    http.send("p:2", get("/echo?tengo="), g.on_head());
    ASSERT_TRUE(run_until([&] { return g.head_done; }));
    ASSERT_TRUE(g.head) << g.head_error;
    ASSERT_EQ(server.seen().size(), 2u);
    EXPECT_EQ(server.seen()[1].method, "GET");
    EXPECT_EQ(server.seen()[1].query, "tengo=");
    EXPECT_TRUE(server.seen()[1].body.empty());
    EXPECT_TRUE(server.seen()[1].header("content-type").empty());

    // Finished requests free their key: reading again is an error, sending again works.
    Outcome again;
    // The body under this key has already been handed over, so there is nothing left to read. The
    // error comes before read_body() returns, which is why no loop is run before the checks.
    http.read_body("p:1", again.on_body());
    EXPECT_TRUE(again.body_done);
    EXPECT_FALSE(again.body);
}

TEST_F(HttpFacilityTest, OnlyRepeatablePostsGoOnAKeptConnection) {
    HttpFacility http = facility(server.origin(), certs().ca);
    int n = 0;
    // One POST to its end; the client port the server saw it from.
    auto post = [&](bool repeatable) -> guint16 {
        // The connection is told by the client's port as the server saw it: the same port twice
        // means the same connection.
        HttpRequest req{server.origin() + "/echo", "POST", {}, "{}"};
        req.repeatable = repeatable;
        const std::string key = "p:" + std::to_string(++n);
        Outcome r;
        http.send(key, req, r.on_head());
        EXPECT_TRUE(run_until([&] { return r.head_done; })) << "no head";
        // Read to the end because a connection is free for another request only once its answer
        // has been consumed. Waiting here also keeps the local Outcome alive until both callbacks
        // have run.
        http.read_body(key, r.on_body());
        EXPECT_TRUE(run_until([&] { return r.body_done; })) << "no body";
        EXPECT_TRUE(r.body) << r.body_error;
        return server.seen().empty() ? 0 : server.seen().back().port;
    };
    const guint16 kept = post(true);
    // Zero would mean that no request or no port was recorded, and the comparisons below would
    // then prove nothing.
    ASSERT_NE(kept, 0);
    EXPECT_EQ(post(true), kept) << "a repeatable POST reuses the open connection";
    // One that must not arrive twice gets a connection of its own every time, although the
    // first one is still open.
    const guint16 own = post(false);
    EXPECT_NE(own, kept);
    const guint16 own_again = post(false);
    // Compared with both earlier ports: such a POST neither takes an open connection nor leaves
    // its own behind for the next one.
    EXPECT_NE(own_again, kept);
    EXPECT_NE(own_again, own);
    EXPECT_EQ(server.seen().size(), 4u);
}

TEST_F(HttpFacilityTest, RefusesUrlsOutsideTheScopeWithoutTraffic) {
    HttpFacility http = facility(server.origin(), certs().ca);
    const std::string port = std::to_string(server.port());
    // Each entry differs from the allowed origin in one way: another host name, plain HTTP, the
    // next port, or a user part before the host. In the fourth, the text up to the "@" looks like
    // the origin but is only user information. The last does not parse as a URL at all.
    const std::string refused[] = {
        "https://localhost:" + port + "/echo",
        "http://127.0.0.1:" + port + "/echo",
        "https://127.0.0.1:" + std::to_string(server.port() + 1) + "/echo",
        "https://127.0.0.1:" + port + "@127.0.0.1:" + port + "/echo",
        "https://x@127.0.0.1:" + port + "/echo",
        "not a url",
    };
    for (const auto& url : refused) {
        Outcome r;
        // The same key serves all the refused requests and then the good one, so a refusal must
        // not leave its key taken.
        http.send("k", HttpRequest{url, "GET", {{"Authorization", "Bearer t"}}, std::nullopt},
                  r.on_head());
        // The refusal is known before send() returns.
        ASSERT_TRUE(r.head_done) << url;
        EXPECT_FALSE(r.head) << url;
        EXPECT_EQ(r.head_error, "url not allowed on the configured scope: " + url);
    }
    // One request in scope afterwards is the only one the server ever sees.
    Outcome ok;
    http.send("k", get("/echo"), ok.on_head());
    ASSERT_TRUE(run_until([&] { return ok.head_done; }));
    ASSERT_TRUE(ok.head) << ok.head_error;
    EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(HttpFacilityTest, TrustsTheExtraCaOnlyForItsOwnCertificates) {
    const struct {
        const char* what;
        std::string origin_host;
        std::string extra_ca;
        bool accepted;
    } cases[] = {
        {"extra CA that signed the server", "127.0.0.1", certs().ca, true},
        {"extra CA that signed nothing here", "127.0.0.1", certs().other_ca, false},
        {"no extra CA: system store only", "127.0.0.1", "", false},
        {"right CA, certificate for another name", "localhost", certs().ca, false},
    };
    for (const auto& c : cases) {
        const std::string origin = "https://" + c.origin_host + ":" + std::to_string(server.port());
        // A new facility for each row, so no connection accepted under one authority is there for
        // the next row to reuse.
        HttpFacility http = facility(origin, c.extra_ca);
        const size_t before = server.seen().size();
        Outcome r;
        http.send("k", HttpRequest{origin + "/echo", "GET", {}, std::nullopt}, r.on_head());
        ASSERT_TRUE(run_until([&] { return r.head_done; })) << c.what;
        if (c.accepted) {
            ASSERT_TRUE(r.head) << c.what << ": " << r.head_error;
            EXPECT_EQ(r.head->status, 200) << c.what;
            EXPECT_EQ(server.seen().size(), before + 1) << c.what;
        } else {
            EXPECT_FALSE(r.head) << c.what;
            // Only looks for "TLS", since the rest of the text comes from the TLS library and may
            // differ between systems.
            EXPECT_NE(r.head_error.find("TLS"), std::string::npos)
                << c.what << ": " << r.head_error;
            // The refusal happens in the handshake, before any HTTP is sent, so the request and
            // its headers never reach the server.
            EXPECT_EQ(server.seen().size(), before) << c.what << ": the request must not be sent";
        }
    }
}

TEST(HttpFacilityCa, UnreadableBundleIsAnError) {
    vantel::desktop::ui_queue_init();
    // The port does not matter: creation fails on the bundle before any request is made.
    auto http = HttpFacility::create("https://127.0.0.1:1", "/nonexistent/ca.pem");
    ASSERT_FALSE(http.ok());
    // rfind with position 0 is a starts-with test. The reason after the colon comes from the
    // system and is left open.
    EXPECT_EQ(http.error().text.rfind("cannot load the CA bundle /nonexistent/ca.pem: ", 0), 0u)
        << http.error().text;
}

TEST_F(HttpFacilityTest, HeadArrivesBeforeASlowBody) {
    HttpFacility http = facility(server.origin(), certs().ca);
    Outcome r;
    // Starts as true, so only the head callback can turn it into the expected false.
    bool body_complete_at_head = true;
    http.send("slow", get("/slow"), [&](vantel::Result<HttpHead> h) {
        body_complete_at_head = server.slow_finished();
        // Makes the usual callback and runs it at once, so the head is recorded as in the other
        // tests after the server's state was noted.
        r.on_head()(std::move(h));
    });
    ASSERT_TRUE(run_until([&] { return r.head_done; }));
    ASSERT_TRUE(r.head) << r.head_error;
    EXPECT_EQ(r.head->status, 200);
    EXPECT_FALSE(body_complete_at_head);

    http.read_body("slow", r.on_body());
    // The body is not complete while the server holds back its end.
    ASSERT_FALSE(run_until([&] { return r.body_done; }, std::chrono::milliseconds(300)));
    server.finish_slow();
    ASSERT_TRUE(run_until([&] { return r.body_done; }));
    ASSERT_TRUE(r.body) << r.body_error;
    EXPECT_EQ(*r.body, "first-part|second-part");
}

TEST_F(HttpFacilityTest, ABodyThatStopsIsGivenUpAndOneThatKeepsMovingIsReadWhole) {
    HttpFacility http = facility(server.origin(), certs().ca);
    // The server and the client share this thread: a stall of the whole process (a busy
    // machine, a sanitizer build) delays a piece and its reading alike, so the limit leaves
    // the drip's 100 ms gaps a wide margin.
    http.set_body_limits({.idle = std::chrono::milliseconds(1000)});

    // Head and a first piece, then nothing.
    Outcome stuck;
    http.send("stuck", get("/slow"), stuck.on_head());
    ASSERT_TRUE(run_until([&] { return stuck.head_done; }));
    ASSERT_TRUE(stuck.head) << stuck.head_error;
    // Taken before the read begins, so the check below can show that the body was not given up
    // earlier than the limit.
    const auto start = std::chrono::steady_clock::now();
    http.read_body("stuck", stuck.on_body());
    ASSERT_TRUE(run_until([&] { return stuck.body_done; }, std::chrono::seconds(5)));
    EXPECT_FALSE(stuck.body);
    EXPECT_EQ(stuck.body_error, "the body stopped arriving");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));

    // One byte every 100 ms for 2.5 s: slower than the limit in total, never idle.
    Outcome drip;
    // The 25 bytes take about 2500 ms against an idle limit of 1000 ms, so this passes only if the
    // idle time starts again with each piece that arrives.
    http.send("drip", get("/drip"), drip.on_head());
    ASSERT_TRUE(run_until([&] { return drip.head_done; }));
    ASSERT_TRUE(drip.head) << drip.head_error;
    http.read_body("drip", drip.on_body());
    ASSERT_TRUE(run_until([&] { return drip.body_done; }));
    ASSERT_TRUE(drip.body) << drip.body_error;
    EXPECT_EQ(*drip.body, std::string(kDripBytes, 'x'));
}

// What a body may be, in size and in time: one over a limit fails the call as a lost connection
// does, with one log line naming the route and the limit, and the connection it came on is not
// used again.
TEST_F(HttpFacilityTest, BodiesOverTheLimitsFailAndDropTheirConnection) {
    vantel::test::LogCapture log;
    HttpFacility http = facility(server.origin(), certs().ca);
    // Above the bomb's 64 KiB of gzip, far below its 64 MiB of zeros.
    constexpr std::size_t kLimit = 256 * 1024;
    // The deadline is short only for the case that tests it: a sanitizer build on a busy
    // machine may take longer than that to read 256 KiB.
    const vantel::page_host::BodyLimits sized{.deadline = std::chrono::seconds(10), .size = kLimit};
    const vantel::page_host::BodyLimits timed{.deadline = std::chrono::milliseconds(500),
                                              .size = kLimit};
    const std::string over =
        "the answer is larger than the limit of " + std::to_string(kLimit) + " bytes";
    // The two sizes sit on either side of the limit: 262144 bytes must pass and 262145 must fail,
    // so the limit itself is still allowed.
    const std::string at = "/sized?n=" + std::to_string(kLimit);
    const std::string above = "/sized?n=" + std::to_string(kLimit + 1);
    // A declared length over the limit is known from the head, so the error takes the head's
    // place. A chunked, endless or compressed body shows its size only while it is read, so its
    // head still arrives as usual.
    const struct {
        std::string path;
        bool passes;
        std::string error; // of the head when the body is never read, else of the body
        bool at_head;
    } cases[] = {
        {at, true, "", false},
        {at + "&chunked", true, "", false},
        {above, false, over, true},               // declared: refused before reading
        {above + "&chunked", false, over, false}, // counted while reading
        {"/endless", false, over, false},
        {"/bomb", false, over, false}, // counted decoded
        {"/drip", false, "the body was not whole 500 ms after its head", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Set again for each case, since the same facility runs them all and the short deadline
        // must not carry over from one to another.
        http.set_body_limits(c.path == "/drip" ? timed : sized);
        // A connection that is known to be open, and the request under test on it.
        const std::string opener = "open:" + std::to_string(++n);
        Outcome open;
        http.send(opener, get("/echo"), open.on_head());
        ASSERT_TRUE(run_until([&] { return open.head_done; })) << c.path;
        // Read to its end so that the connection goes back to being idle and the request under
        // test can take it. The port is noted to recognise it.
        http.read_body(opener, open.on_body());
        ASSERT_TRUE(run_until([&] { return open.body_done; })) << c.path;
        const guint16 port = server.seen().back().port;
        // The capture keeps the lines of earlier cases, so the checks below count from here.
        const auto before = log.of("http").size();

        const std::string key = "limit:" + std::to_string(n);
        Outcome r;
        http.send(key, get(c.path), r.on_head());
        ASSERT_TRUE(run_until([&] { return r.head_done; })) << c.path;
        // Without this the later check would mean nothing: a different port afterwards proves a
        // dropped connection only if the refused body came on the noted one.
        EXPECT_EQ(server.seen().back().port, port) << c.path << " came on a connection of its own";
        if (c.at_head) {
            EXPECT_FALSE(r.head) << c.path;
            EXPECT_EQ(r.head_error, c.error) << c.path;
        } else {
            ASSERT_TRUE(r.head) << c.path << ": " << r.head_error;
            http.read_body(key, r.on_body());
            ASSERT_TRUE(run_until([&] { return r.body_done; }, std::chrono::seconds(5))) << c.path;
            if (c.passes) {
                ASSERT_TRUE(r.body) << c.path << ": " << r.body_error;
                EXPECT_EQ(r.body->size(), kLimit) << c.path;
            } else {
                EXPECT_FALSE(r.body) << c.path;
                EXPECT_EQ(r.body_error, c.error) << c.path;
            }
        }
        const auto lines = log.of("http");
        if (c.passes) {
            // A body within the limits logs nothing, and its connection may be kept, so the rest
            // of the loop is for failures only.
            EXPECT_EQ(lines.size(), before) << c.path;
            continue;
        }
        ASSERT_EQ(lines.size(), before + 1) << c.path << ":\n" << log.everything();
        // The route is the path without its query: "/sized?n=262145" gives "/sized". For a path
        // without "?" find gives npos, and substr then returns the whole path.
        EXPECT_EQ(lines.back()["VANTEL_HTTP_ROUTE"], c.path.substr(0, c.path.find('?')));
        EXPECT_NE(lines.back()["MESSAGE"].find(c.error), std::string::npos)
            << lines.back()["MESSAGE"];

        // The next request needs a new connection: the one the refused body came on is gone.
        Outcome next;
        const std::string next_key = "next:" + std::to_string(n);
        http.send(next_key, get("/echo"), next.on_head());
        ASSERT_TRUE(run_until([&] { return next.head_done; })) << c.path;
        ASSERT_TRUE(next.head) << c.path << ": " << next.head_error;
        EXPECT_NE(server.seen().back().port, port) << c.path << ": the connection was kept";
        // Finishes this request before its Outcome goes out of scope and leaves nothing in
        // progress for the next case.
        http.read_body(next_key, next.on_body());
        ASSERT_TRUE(run_until([&] { return next.body_done; })) << c.path;
    }
}

TEST(FailureCause, NamesWhatThePageCanTellThePerson) {
    using vantel::page_host::FailureFacts;
    constexpr auto kNone = GTlsCertificateFlags(0);
    const auto flags = [](guint f) { return GTlsCertificateFlags(f); };
    // Builds the facts of a plain I/O failure, with no certificate flags and no HTTP status. The
    // last argument says whether the failure happened on the way to a proxy.
    const auto io = [](int code, bool proxy = false) {
        return FailureFacts{G_IO_ERROR, code, GTlsCertificateFlags(0), 0, proxy};
    };
    const GQuark tls = G_TLS_ERROR;
    const GQuark resolver = G_RESOLVER_ERROR;
    // The mixed rows show the order of choice. A certificate with only time faults gives "reloj",
    // but expired together with a wrong name gives "certificado", since setting the clock would
    // not cure it. The proxy flag turns a refused connection from "red" into "proxy_caido", yet a
    // connection closed later stays "cortada" with or without it.
    const struct {
        const char* what;
        FailureFacts facts;
        std::string_view cause;
    } cases[] = {
        {"not yet valid",
         {tls, G_TLS_ERROR_BAD_CERTIFICATE, G_TLS_CERTIFICATE_NOT_ACTIVATED},
         "reloj"},
        {"expired", {tls, G_TLS_ERROR_BAD_CERTIFICATE, G_TLS_CERTIFICATE_EXPIRED}, "reloj"},
        {"expired and its authority's too",
         {tls, G_TLS_ERROR_BAD_CERTIFICATE,
          flags(G_TLS_CERTIFICATE_EXPIRED | G_TLS_CERTIFICATE_NOT_ACTIVATED)},
         "reloj"},
        {"expired and for another name",
         {tls, G_TLS_ERROR_BAD_CERTIFICATE,
          flags(G_TLS_CERTIFICATE_EXPIRED | G_TLS_CERTIFICATE_BAD_IDENTITY)},
         "certificado"},
        {"unknown authority",
         {tls, G_TLS_ERROR_BAD_CERTIFICATE, G_TLS_CERTIFICATE_UNKNOWN_CA},
         "certificado"},
        {"refused, flags unknown", {tls, G_TLS_ERROR_BAD_CERTIFICATE, kNone}, "certificado"},
        {"TLS cut short", {tls, G_TLS_ERROR_EOF, kNone}, "cortada"},
        {"not TLS at all", {tls, G_TLS_ERROR_NOT_TLS, kNone}, "red"},
        {"name not found", {resolver, G_RESOLVER_ERROR_NOT_FOUND, kNone}, "nombre"},
        {"resolver unreachable", {resolver, G_RESOLVER_ERROR_TEMPORARY_FAILURE, kNone}, "nombre"},
        {"proxy's name not found",
         {resolver, G_RESOLVER_ERROR_NOT_FOUND, kNone, 0, true},
         "proxy_caido"},
        {"proxy asks for a password",
         {0, 0, kNone, SOUP_STATUS_PROXY_AUTHENTICATION_REQUIRED},
         "proxy_clave"},
        {"socks proxy asks for one", io(G_IO_ERROR_PROXY_NEED_AUTH), "proxy_clave"},
        {"socks proxy refused it", io(G_IO_ERROR_PROXY_AUTH_FAILED), "proxy_clave"},
        {"proxy failed", io(G_IO_ERROR_PROXY_FAILED), "proxy_caido"},
        {"proxy refuses connections", io(G_IO_ERROR_CONNECTION_REFUSED, true), "proxy_caido"},
        {"proxy unreachable", io(G_IO_ERROR_HOST_UNREACHABLE, true), "proxy_caido"},
        {"proxy too slow to connect", io(G_IO_ERROR_TIMED_OUT, true), "proxy_caido"},
        {"service refuses connections", io(G_IO_ERROR_CONNECTION_REFUSED), "red"},
        {"network unreachable", io(G_IO_ERROR_NETWORK_UNREACHABLE), "red"},
        {"closed or reset by the peer", io(G_IO_ERROR_CONNECTION_CLOSED), "cortada"},
        {"closed through a proxy", io(G_IO_ERROR_CONNECTION_CLOSED, true), "cortada"},
        {"closed before the whole head", io(G_IO_ERROR_PARTIAL_INPUT), "cortada"},
        {"anything else", io(G_IO_ERROR_FAILED), "red"},
        {"no error at all", {}, "red"},
    };
    for (const auto& c : cases) {
        const std::string_view cause = vantel::page_host::failure_cause(c.facts);
        EXPECT_EQ(cause, c.cause) << c.what;
        // The cause travels with the text and comes back out of it.
        const std::string text = vantel::page_host::with_cause(cause, "Error de red");
        // A round trip: what with_cause puts in, cause_of must read back, and the text meant for
        // the person must still end the string unchanged.
        EXPECT_EQ(vantel::page_host::cause_of(text), c.cause) << c.what;
        EXPECT_TRUE(text.ends_with("Error de red")) << c.what;
    }
    // Text that carries no cause, or only the beginning of one, gives an empty answer and not a
    // guess.
    EXPECT_EQ(vantel::page_host::cause_of("Connection refused"), "");
    EXPECT_EQ(vantel::page_host::cause_of("\x05reloj without its end"), "");
}

TEST(RequestRefusal, OnlyWhatTheServiceNeedsPasses) {
    // The URL is the same in all the rows, so a refusal can only come from the method or the
    // headers.
    const auto with = [](std::string method, std::map<std::string, std::string> headers) {
        return HttpRequest{"https://servicio.prueba/x", std::move(method), std::move(headers), {}};
    };
    // The refusal repeats a method or header name only when it is fit to print: "PUT" is named,
    // while an empty method, one with a line break and one of 100 letters are not. Header names
    // match without regard to case but are repeated as the caller wrote them. Header values do not
    // appear in any of the expected texts.
    const struct {
        HttpRequest request;
        std::optional<std::string> refusal;
    } cases[] = {
        {with("GET", {{"X-Vantel-Pantalla", "0.1.0"}, {"Authorization", "Bearer t"}}),
         std::nullopt},
        {with("POST", {{"Content-Type", "application/json"}, {"Accept", "*/*"}}), std::nullopt},
        {with("PUT", {}), "method not allowed: PUT (GET and POST only)"},
        {with("TRACE", {}), "method not allowed: TRACE (GET and POST only)"},
        {with("CONNECT", {}), "method not allowed: CONNECT (GET and POST only)"},
        {with("get", {}), "method not allowed: get (GET and POST only)"},
        {with("", {}), "method not allowed (GET and POST only)"},
        {with("GET\r\nX", {}), "method not allowed (GET and POST only)"},
        {with(std::string(100, 'G'), {}), "method not allowed (GET and POST only)"},
        {with("GET", {{"Host", "elsewhere.example"}}), "header not allowed: Host"},
        {with("GET", {{"host", "elsewhere.example"}}), "header not allowed: host"},
        {with("POST", {{"CONTENT-LENGTH", "0"}}), "header not allowed: CONTENT-LENGTH"},
        {with("POST", {{"Transfer-Encoding", "chunked"}}), "header not allowed: Transfer-Encoding"},
        {with("GET", {{"Connection", "Upgrade"}}), "header not allowed: Connection"},
        {with("GET", {{"Upgrade", "websocket"}}), "header not allowed: Upgrade"},
        {with("GET", {{"TE", "trailers"}}), "header not allowed: TE"},
        {with("GET", {{"Trailer", "X"}}), "header not allowed: Trailer"},
        {with("GET", {{"Proxy-Authorization", "Basic x"}}),
         "header not allowed: Proxy-Authorization"},
        {with("GET", {{"proxy-connection", "keep-alive"}}), "header not allowed: proxy-connection"},
        {with("GET", {{"Cookie", "a=b"}}), "header not allowed: Cookie"},
        {with("GET", {{"X-Evil", "a\r\nX-Injected: 1"}}), "invalid header: X-Evil"},
        {with("GET", {{"Bad Name", "v"}}), "invalid header"},
        {with("GET", {{std::string(100, 'h'), "v"}}), std::nullopt},
        {with("GET", {{"Proxy-" + std::string(100, 'h'), "v"}}), "header not allowed"},
    };
    // The failure message cuts the method and the header name short because some rows hold names
    // of 100 characters or more.
    for (const auto& c : cases)
        EXPECT_EQ(vantel::page_host::request_refusal(c.request), c.refusal)
            << c.request.method.substr(0, 10) << " "
            << (c.request.headers.empty() ? "" : c.request.headers.begin()->first.substr(0, 20));
}

TEST_F(HttpFacilityTest, ABodyCutMidwayIsAnError) {
    HttpFacility http = facility(server.origin(), certs().ca);
    Outcome r;
    http.send("cut", get("/cut"), r.on_head());
    ASSERT_TRUE(run_until([&] { return r.head_done; }));
    ASSERT_TRUE(r.head) << r.head_error;
    http.read_body("cut", r.on_body());
    // The short limit is part of the check: the error must come from the lost connection, not from
    // waiting for the 89 bytes that never arrive.
    ASSERT_TRUE(run_until([&] { return r.body_done; }, std::chrono::seconds(5)));
    EXPECT_FALSE(r.body) << *r.body;
    EXPECT_FALSE(r.body_error.empty());
    // The next request goes through.
    Outcome next;
    // Shows that the broken connection does not spoil the facility for later requests.
    http.send("next", get("/echo"), next.on_head());
    ASSERT_TRUE(run_until([&] { return next.head_done; }));
    ASSERT_TRUE(next.head) << next.head_error;
}

TEST_F(HttpFacilityTest, CancelBeforeHeadAndDuringBodyGiveErrors) {
    HttpFacility http = facility(server.origin(), certs().ca);

    Outcome held;
    http.send("page1:held", get("/hold"), held.on_head());
    // Waits until the server holds the request, so the cancel meets one that is truly under way
    // and not one still being prepared.
    ASSERT_TRUE(run_until([&] { return server.held() == 1; }));
    EXPECT_FALSE(held.head_done);
    http.cancel("page1:held");
    // The callback still comes after a cancel, with an error and through the main loop, so a
    // caller waiting for its answer is not left hanging.
    ASSERT_TRUE(run_until([&] { return held.head_done; }));
    EXPECT_FALSE(held.head);
    EXPECT_EQ(held.head_error, "cancelled");

    Outcome slow;
    http.send("page1:slow", get("/slow"), slow.on_head());
    ASSERT_TRUE(run_until([&] { return slow.head_done; }));
    ASSERT_TRUE(slow.head) << slow.head_error;
    http.read_body("page1:slow", slow.on_body());
    // The head was already delivered, so this time the error goes to the pending body callback.
    http.cancel("page1:slow");
    ASSERT_TRUE(run_until([&] { return slow.body_done; }));
    EXPECT_FALSE(slow.body);
    EXPECT_EQ(slow.body_error, "cancelled");

    // The session still works afterwards, and the key can be used again.
    Outcome next;
    http.send("page1:held", get("/echo"), next.on_head());
    ASSERT_TRUE(run_until([&] { return next.head_done; }));
    ASSERT_TRUE(next.head) << next.head_error;
    EXPECT_EQ(next.head->status, 200);
}

// What the page's abort does: it stops a request still waiting for its head, and leaves one
// whose head has come to read its body to the end.
TEST_F(HttpFacilityTest, CancelUnansweredStopsOnlyARequestWithoutHead) {
    HttpFacility http = facility(server.origin(), certs().ca);

    Outcome held;
    http.send("held", get("/hold"), held.on_head());
    ASSERT_TRUE(run_until([&] { return server.held() == 1; }));
    // True says that there was a request without a head to stop. Its callback then follows on the
    // loop, as with cancel().
    EXPECT_TRUE(http.cancel_unanswered("held"));
    ASSERT_TRUE(run_until([&] { return held.head_done; }));
    EXPECT_FALSE(held.head);
    EXPECT_EQ(held.head_error, "cancelled");

    // One body read before the cancel, one after it.
    Outcome reading, unread;
    http.send("reading", get("/slow"), reading.on_head());
    http.send("unread", get("/slow"), unread.on_head());
    ASSERT_TRUE(run_until([&] { return reading.head_done && unread.head_done; }));
    ASSERT_TRUE(reading.head) << reading.head_error;
    ASSERT_TRUE(unread.head) << unread.head_error;
    http.read_body("reading", reading.on_body());
    // False for both: the head has come, so the call leaves them alone, whether or not the body is
    // being read yet.
    EXPECT_FALSE(http.cancel_unanswered("reading"));
    EXPECT_FALSE(http.cancel_unanswered("unread"));
    // Asked for only after the cancel attempt, to show that the attempt left the unread answer
    // usable.
    http.read_body("unread", unread.on_body());
    // Releases both answers together, as the server holds the two messages in the same list.
    server.finish_slow();
    ASSERT_TRUE(run_until([&] { return reading.body_done && unread.body_done; }));
    for (const Outcome* o : {&reading, &unread}) {
        ASSERT_TRUE(o->body) << o->body_error;
        EXPECT_EQ(*o->body, "first-part|second-part");
    }
    // An unknown key is no error, just nothing to stop.
    EXPECT_FALSE(http.cancel_unanswered("no-such-request"));
}

TEST_F(HttpFacilityTest, CancelAfterHeadWithoutReadingDoesNotWaitForTheBody) {
    HttpFacility http = facility(server.origin(), certs().ca);
    Outcome slow;
    http.send("s", get("/slow"), slow.on_head());
    ASSERT_TRUE(run_until([&] { return slow.head_done; }));
    ASSERT_TRUE(slow.head) << slow.head_error;
    // Nothing is pending, so nothing is called back; the body that never ends must not block.
    http.cancel("s");
    Outcome after;
    http.read_body("s", after.on_body());
    // The cancel freed the key, so the read fails at once, before the loop runs, and does not wait
    // for the answer that the server still holds open.
    EXPECT_TRUE(after.body_done);
    EXPECT_FALSE(after.body);
    Outcome next;
    http.send("n", get("/echo"), next.on_head());
    ASSERT_TRUE(run_until([&] { return next.head_done; }));
    ASSERT_TRUE(next.head) << next.head_error;
}

TEST_F(HttpFacilityTest, CancelPrefixCancelsOnlyThatPagesRequests) {
    HttpFacility http = facility(server.origin(), certs().ca);
    Outcome a, b, other;
    http.send("main:1", get("/hold"), a.on_head());
    http.send("main:2", get("/hold"), b.on_head());
    http.send("popup:1", get("/hold"), other.on_head());
    // All three must have reached the server first, so the prefix is matched against requests in
    // the same state.
    ASSERT_TRUE(run_until([&] { return server.held() == 3; }));
    http.cancel_prefix("main:");
    ASSERT_TRUE(run_until([&] { return a.head_done && b.head_done; }));
    EXPECT_EQ(a.head_error, "cancelled");
    EXPECT_EQ(b.head_error, "cancelled");
    // Checked after the other two callbacks have run, so a cancel that also hit this request would
    // have had its chance to show.
    EXPECT_FALSE(other.head_done);
    // Ends the last request while its Outcome is still alive. The Outcomes are declared after the
    // facility and so are destroyed before it.
    http.cancel("popup:1");
    ASSERT_TRUE(run_until([&] { return other.head_done; }));
    EXPECT_EQ(other.head_error, "cancelled");
}

TEST_F(HttpFacilityTest, RedirectIsReturnedNotFollowed) {
    HttpFacility http = facility(server.origin(), certs().ca);
    Outcome r;
    http.send(
        "r",
        HttpRequest{
            server.origin() + "/redirect", "GET", {{"Authorization", "Bearer t"}}, std::nullopt},
        r.on_head());
    ASSERT_TRUE(run_until([&] { return r.head_done; }));
    ASSERT_TRUE(r.head) << r.head_error;
    // The redirect is an ordinary answer for the caller: status and Location arrive, and what to
    // do with them is the caller's choice.
    EXPECT_EQ(r.head->status, 302);
    EXPECT_EQ(r.head->headers["location"], "/echo");
    http.read_body("r", r.on_body());
    ASSERT_TRUE(run_until([&] { return r.body_done; }));
    // One request in all, so the Authorization header was not sent on to the target of the
    // redirect.
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].path, "/redirect");
}

TEST_F(HttpFacilityTest, NetworkFailureGivesTheErrorText) {
    // A port on the loopback address that nothing listens on: take one and close it again.
    GErrorPtr err;
    auto sock = GRef<GSocket>::adopt(
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, out(err)));
    ASSERT_TRUE(sock) << err->message;
    auto loopback = GRef<GInetAddress>::adopt(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    // Port 0 again: the bind picks a free port, which is read back from the socket. The socket
    // never listens, and after it is closed a connection to that port is refused.
    auto any_port = GRef<GSocketAddress>::adopt(g_inet_socket_address_new(loopback.get(), 0));
    ASSERT_TRUE(g_socket_bind(sock.get(), any_port.get(), FALSE, out(err))) << err->message;
    auto bound = GRef<GSocketAddress>::adopt(g_socket_get_local_address(sock.get(), out(err)));
    const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get()));
    g_socket_close(sock.get(), nullptr);

    const std::string origin = "https://127.0.0.1:" + std::to_string(port);
    HttpFacility http = facility(origin, certs().ca);
    Outcome r;
    http.send("k", HttpRequest{origin + "/x", "GET", {}, std::nullopt}, r.on_head());
    ASSERT_TRUE(run_until([&] { return r.head_done; }));
    EXPECT_FALSE(r.head);
    EXPECT_FALSE(r.head_error.empty());
    // A failed connection must not look like a cancelled one, since callers tell the two apart by
    // this text.
    EXPECT_NE(r.head_error, "cancelled");
}

TEST_F(HttpFacilityTest, MalformedRequestsAreRefusedWithoutTraffic) {
    HttpFacility http = facility(server.origin(), certs().ca);
    // The first two would break the header block, the third the request line; the last two are
    // well formed but not allowed. request_refusal is tested on its own above, and here send() is
    // shown to apply it.
    const HttpRequest bad[] = {
        {server.origin() + "/echo", "GET", {{"X-Evil", "a\r\nX-Injected: 1"}}, std::nullopt},
        {server.origin() + "/echo", "GET", {{"Bad Name", "v"}}, std::nullopt},
        {server.origin() + "/echo", "GET\r\n", {}, std::nullopt},
        {server.origin() + "/echo", "CONNECT", {}, std::nullopt},
        {server.origin() + "/echo", "GET", {{"Host", "elsewhere.example"}}, std::nullopt},
    };
    for (const auto& req : bad) {
        Outcome r;
        http.send("k", req, r.on_head());
        // No loop is run before this check: the refusal must be reported before send() returns.
        ASSERT_TRUE(r.head_done);
        EXPECT_FALSE(r.head);
        EXPECT_FALSE(r.head_error.empty());
        EXPECT_EQ(r.head_error.find("X-Injected"), std::string::npos)
            << "header values are never repeated";
    }
    Outcome ok;
    http.send("k", get("/echo"), ok.on_head());
    ASSERT_TRUE(run_until([&] { return ok.head_done; }));
    // The only request seen is the good one, so none of the malformed ones was sent even in part.
    EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(HttpFacilityTest, FailedCallsAreLoggedByRouteWithoutQueryOrHeaders) {
    vantel::test::LogCapture log;
    HttpFacility http = facility(server.origin(), certs().ca);
    // Returns the Outcome by value, which works because its head callback has already run and no
    // body is asked for, so nothing still points at the local one.
    auto call = [&](const std::string& key, const std::string& url) {
        Outcome r;
        http.send(key, HttpRequest{url, "GET", {{"Authorization", "Bearer s3cr3t-t0k3n"}}, {}},
                  r.on_head());
        EXPECT_TRUE(run_until([&] { return r.head_done; })) << url;
        return r;
    };
    call("ok", server.origin() + "/echo?tengo=sol-1");
    call("missing", server.origin() + "/missing?solicitud=sol-9");
    // Outside the scope, so it is logged under "scope" and not "http". The line keeps only scheme
    // and host: the user part, the path and the query are cut off.
    call("out", "https://user:pw@elsewhere.example/x?token=abc");
    Outcome held;
    http.send("held", get("/hold?tengo="), held.on_head());
    ASSERT_TRUE(run_until([&] { return server.held() == 1; }));
    http.cancel("held");
    ASSERT_TRUE(run_until([&] { return held.head_done; }));

    const auto failed = log.of("http");
    // Two lines for four calls: the 404 and the cancelled one. The 200 is not logged, and the
    // address out of scope goes to its own category.
    ASSERT_EQ(failed.size(), 2u) << log.everything();
    EXPECT_EQ(failed[0]["VANTEL_HTTP_METHOD"], "GET");
    EXPECT_EQ(failed[0]["VANTEL_HTTP_ROUTE"], "/missing");
    EXPECT_EQ(failed[0]["VANTEL_HTTP_RESULT"], "404");
    // Only the beginning is compared, because the duration that follows changes from run to run.
    EXPECT_EQ(failed[0]["MESSAGE"].rfind("GET /missing answered 404 after ", 0), 0u)
        << failed[0]["MESSAGE"];
    EXPECT_FALSE(failed[0]["VANTEL_DURATION_MS"].empty());
    EXPECT_EQ(failed[0].level, G_LOG_LEVEL_MESSAGE);
    // A call the page gave up on is only worth a debug line.
    EXPECT_EQ(failed[1]["VANTEL_HTTP_RESULT"], "cancelled");
    EXPECT_EQ(failed[1]["VANTEL_HTTP_ROUTE"], "/hold");
    EXPECT_EQ(failed[1].level, G_LOG_LEVEL_DEBUG);

    const auto refused = log.of("scope");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["MESSAGE"],
              "refused an address outside the service: https://elsewhere.example");

    const std::string all = log.everything();
    // Searched for in the whole log, not just in the lines checked above. The list holds pieces of
    // the token, the query names and values, the user part and the refused path.
    for (const char* hidden : {"s3cr3t", "sol-9", "sol-1", "pw", "token=abc", "tengo", "/x"})
        EXPECT_EQ(all.find(hidden), std::string::npos) << hidden << " in:\n" << all;
}

TEST_F(HttpFacilityTest, RefusedCertificateIsLoggedWithItsReason) {
    vantel::test::LogCapture log;
    HttpFacility http = facility(server.origin(), certs().other_ca);
    Outcome r;
    http.send("k", get("/echo"), r.on_head());
    ASSERT_TRUE(run_until([&] { return r.head_done; }));
    ASSERT_FALSE(r.head);

    const auto cert = log.of("certificate");
    // One failure gives two lines: this one says what was wrong with the certificate, and the one
    // under "http" records the call that failed because of it.
    ASSERT_EQ(cert.size(), 1u) << log.everything();
    EXPECT_EQ(cert[0]["MESSAGE"], "certificate of 127.0.0.1:" + std::to_string(server.port()) +
                                      " refused: unknown authority");
    EXPECT_EQ(cert[0].level, G_LOG_LEVEL_WARNING);
    const auto failed = log.of("http");
    ASSERT_EQ(failed.size(), 1u);
    // The caller's text carries the cause in front of the reason, so the logged result is compared
    // with its end and the cause is read out separately below.
    EXPECT_TRUE(r.head_error.ends_with(failed[0]["VANTEL_HTTP_RESULT"])) << r.head_error;
    EXPECT_EQ(vantel::page_host::cause_of(r.head_error), "certificado");
    EXPECT_EQ(failed[0]["VANTEL_HTTP_CAUSE"], "certificado");
}

TEST_F(HttpFacilityTest, DestroyingTheFacilityDropsPendingCallbacks) {
    Outcome r;
    {
        // The inner block destroys the facility while its request is held by the server. The
        // Outcome lies outside, so a callback that ran by mistake would be seen and would not
        // write to a dead object.
        HttpFacility http = facility(server.origin(), certs().ca);
        http.send("k", get("/hold"), r.on_head());
        ASSERT_TRUE(run_until([&] { return server.held() == 1; }));
    }
    // Let the cancelled operation finish on the main loop: its callback must not run.
    Outcome probe;
    HttpFacility other = facility(server.origin(), certs().ca);
    // A whole request through a second facility keeps the loop running long enough for the
    // leftovers of the first to be dispatched.
    other.send("p", get("/echo"), probe.on_head());
    ASSERT_TRUE(run_until([&] { return probe.head_done; }));
    EXPECT_FALSE(r.head_done);
}

} // namespace
