/*
 * Checks how page addresses turn into stored files and what those files hold. Lookup rules run
 * against a small table with empty contents, while the asset tests decompress the real table and
 * compare it with the page sources on disk, so they need the source tree at run time. The policy
 * tests tie the script hash and the service origin to the directives that must carry them. The
 * origin tests decide which addresses count as the page's own.
 */
#include "page_host/app_scheme.hpp"

#include "base/glib_ptr.hpp"
#include "base/identity.hpp"
#include "build_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vantel::page_host::Asset;
using vantel::page_host::AssetTable;
using vantel::page_host::content_type_for;
using vantel::page_host::decompress;
using vantel::page_host::kAppHost;
using vantel::page_host::kAppScheme;
using vantel::page_host::kPageAssets;
using vantel::page_host::kPageOrigin;
using vantel::page_host::lookup_asset;
using vantel::page_host::on_page_origin;
using vantel::page_host::page_policy;

// Each parent_path strips one level: the file name, then unit, then tests, which leaves the root
// of the source tree. Moving this file to another depth changes the number of calls needed.
const std::filesystem::path kSourceRoot =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();

// An unreadable file is recorded as a failure but does not stop the test; the caller then gets an
// empty string.
std::string read_source(const std::filesystem::path& rel) {
    std::ifstream in(kSourceRoot / rel, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << rel;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since an empty one matches at every
// position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// Matches the exact key only, without the fallbacks of lookup_asset, so an asset missing from the
// table shows as null instead of as the entry document.
const Asset* find(const AssetTable& table, std::string_view key) {
    for (const Asset& a : table.assets)
        if (a.key == key) return &a;
    return nullptr;
}

// The contents stay empty because lookup is judged by keys alone. The about and docs entries are
// there to tell the suffix rules apart from the fallback.
constexpr Asset kLookupAssets[] = {
    {"/index.html", {}}, {"/app.js", {}},          {"/app.css", {}},
    {"/about.html", {}}, {"/docs/index.html", {}},
};
constexpr AssetTable kLookupTable{kLookupAssets, "", ""};

TEST(AppSchemeLookup, ResolvesPathsInOrderAndFallsBackToTheEntryDocument) {
    const struct {
        const char* path;
        const char* key;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/app.js", "/app.js"},
        {"/app.css", "/app.css"},
        {"app.js", "/app.js"},                     // no leading slash: used as it is
        {"/index", "/index.html"},                 // path + ".html"
        {"/about", "/about.html"},                 // path + ".html", not the fallback
        {"/docs", "/docs/index.html"},             // path + "/index.html"
        {"/nope", "/index.html"},                  // nothing matches: entry document
        {"/nope/app.js", "/index.html"},           // no suffix matching
        {"//app.js", "/index.html"},               // only one leading slash is removed
        {"/../app.js", "/index.html"},             // no path normalisation, no file access
        {"/app.js?x=1", "/index.html"},            // the query is not part of the path
        {"/about.html/index.html", "/index.html"}, // nothing stacked
    };
    // A null result ends the test here, before the key is read through it.
    for (const auto& c : cases) {
        const Asset* a = lookup_asset(kLookupTable, c.path);
        ASSERT_NE(a, nullptr) << c.path;
        EXPECT_EQ(a->key, c.key) << "path \"" << c.path << "\"";
    }
}

TEST(AppSchemeLookup, WithoutAnEntryDocumentUnknownPathsFindNothing) {
    // The table refers to this array instead of holding its elements, and a constexpr table can
    // only refer to storage with a fixed address, hence static.
    static constexpr Asset assets[] = {{"/app.js", {}}};
    constexpr AssetTable table{assets, "", ""};
    EXPECT_EQ(lookup_asset(table, "/nope"), nullptr);
    EXPECT_EQ(lookup_asset(table, "/"), nullptr);
    ASSERT_NE(lookup_asset(table, "/app.js"), nullptr);
    EXPECT_EQ(lookup_asset(table, "/app.js")->key, "/app.js");
}

TEST(AppSchemeContentType, FollowsTheFileKind) {
    // The last extension decides: "/app.js.map" is not a script, and a kind without its own type
    // falls back to application/octet-stream.
    const struct {
        const char* key;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html"},
        {"/docs/index.html", "text/html"},
        {"/app.js", "text/javascript"},
        {"/app.css", "text/css"},
        {"/app.js.map", "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_type_for(c.key), c.type) << c.key;
}

TEST(AppSchemeAssets, StoresExactlyThePageFiles) {
    std::vector<std::string> keys;
    for (const Asset& a : kPageAssets.assets)
        keys.emplace_back(a.key);
    // Vectors compare element by element, so the order of the assets counts as well as their
    // names, and an extra asset fails too.
    EXPECT_EQ(keys, (std::vector<std::string>{"/index.html", "/app.js", "/app.css"}));
}

TEST(AppSchemeAssets, DecompressToThePageFilesWithTheServiceOriginAndVersionFilledIn) {
    for (const char* name : {"index.html", "app.js", "app.css"}) {
        const Asset* a = find(kPageAssets, std::string("/") + name);
        ASSERT_NE(a, nullptr) << name;
        const auto body = decompress(a->brotli);
        ASSERT_TRUE(body.has_value()) << name;
        // The inner call fills in the service origin first, then the outer one the version. A
        // change to a page file that was not packed again shows up as a difference here.
        const std::string expected =
            replace_all(replace_all(read_source(std::filesystem::path("page") / name),
                                    "__ORIGEN_SERVICIO__", vantel::build::kServiceOrigin),
                        "__VERSION_PANTALLA__", vantel::identity::kVersion);
        EXPECT_EQ(*body, expected) << name;
        EXPECT_EQ(body->find("__ORIGEN_SERVICIO__"), std::string::npos) << name;
        EXPECT_EQ(body->find("__VERSION_PANTALLA__"), std::string::npos) << name;
    }
    // Both dereferences rely on the loop above, which has already ended the test if app.js was
    // missing or did not decompress.
    const auto script = decompress(find(kPageAssets, "/app.js")->brotli);
    // The comparison above would still hold if the source lost its version placeholder; this check
    // makes sure the script really declares the version.
    EXPECT_NE(script->find(std::string("const VERSION = \"") + vantel::identity::kVersion + "\""),
              std::string::npos);
}

TEST(AppSchemeAssets, CarryTheBridgeScriptAndItsHash) {
    const std::string bridge = read_source("src/page_host/bridge.js");
    // The hash below is taken over the source file, so it only fits the stored script if the two
    // are equal byte for byte.
    EXPECT_EQ(kPageAssets.bridge_script, bridge);

    vantel::Handle<GChecksum, g_checksum_free> sum(g_checksum_new(G_CHECKSUM_SHA256));
    g_checksum_update(sum.get(), reinterpret_cast<const guchar*>(bridge.data()),
                      static_cast<gssize>(bridge.size()));
    guint8 digest[32];
    // Goes in as the size of the buffer and comes back as the number of bytes written, 32 for
    // SHA-256.
    gsize len = sizeof digest;
    g_checksum_get_digest(sum.get(), digest, &len);
    vantel::GCharPtr b64(g_base64_encode(digest, len));
    // A policy names a script by the base64 of the raw digest, not of its hexadecimal text, and
    // the single quotes are part of the token.
    EXPECT_EQ(kPageAssets.script_hash, "'sha256-" + std::string(b64.get()) + "'");
}

TEST(AppSchemeDecompress, RefusesDamagedData) {
    const Asset* a = find(kPageAssets, "/index.html");
    ASSERT_NE(a, nullptr);
    const std::vector<unsigned char> good(a->brotli.begin(), a->brotli.end());
    // The undamaged copy must decompress, or the refusals below would prove nothing.
    ASSERT_TRUE(decompress(good).has_value());

    // One byte short means the stream never reaches its end; one byte extra means data is left
    // over after it. Both must be refused, not answered with what was decoded so far.
    std::vector<unsigned char> cut(good.begin(), good.end() - 1);
    std::vector<unsigned char> trailing = good;
    trailing.push_back(0x00);
    const std::vector<unsigned char> garbage = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const std::vector<unsigned char> empty;
    EXPECT_FALSE(decompress(cut).has_value());
    EXPECT_FALSE(decompress(trailing).has_value());
    EXPECT_FALSE(decompress(garbage).has_value());
    EXPECT_FALSE(decompress(empty).has_value());
}

TEST(AppSchemeDecompress, HandlesOutputLargerThanOneChunk) {
    // A Brotli stream of 1 MiB of zeros is far shorter than its output, so the decoder has to
    // hand out its result in several pieces. Made by BrotliEncoderCompress at quality 11.
    const std::vector<unsigned char> zeros = {0x5b, 0xff, 0xff, 0x8f, 0x7f, 0x02, 0x20,
                                              0x1e, 0x0b, 0x04, 0x72, 0xef, 0x1f, 0x00};
    const auto out = decompress(zeros);
    ASSERT_TRUE(out.has_value());
    // Fourteen bytes in, 1 << 20 = 1048576 bytes out. Returning after the first piece would give a
    // shorter string.
    EXPECT_EQ(*out, std::string(1 << 20, '\0'));
}

TEST(AppSchemePolicy, IsTheConfiguredTextWithTheHashInScriptSrc) {
    // The hash goes into script-src only and the origin into connect-src only; the rest of the
    // text is fixed.
    EXPECT_EQ(page_policy("https://fichaje.example", "'sha256-abc='"),
              "default-src 'self'; script-src 'self' 'sha256-abc='; style-src 'self' "
              "'unsafe-inline'; img-src 'self' data:; connect-src https://fichaje.example");
}

// Splits "a b; c d" into directives of space-separated tokens.
std::vector<std::vector<std::string>> directives(const std::string& policy) {
    std::vector<std::vector<std::string>> out;
    std::istringstream parts(policy);
    std::string part;
    while (std::getline(parts, part, ';')) {
        // Reading by words drops the blank after each semicolon, so the directive's name is the
        // first token.
        std::istringstream words(part);
        std::vector<std::string> tokens;
        for (std::string w; words >> w;)
            tokens.push_back(w);
        out.push_back(tokens);
    }
    return out;
}

TEST(AppSchemePolicy, TheBuiltPolicyAdmitsTheBridgeHashAndTheServiceOrigin) {
    const std::string policy = page_policy(vantel::build::kServiceOrigin, kPageAssets.script_hash);
    // Without these flags a policy that lacks one of the directives would pass, since the loop
    // would never reach its check.
    bool saw_script = false, saw_connect = false;
    for (const auto& d : directives(policy)) {
        // Two semicolons in a row would give a directive without tokens, and d[0] needs at least
        // one.
        ASSERT_FALSE(d.empty());
        if (d[0] == "script-src") {
            saw_script = true;
            // The whole list is compared, so an additional source such as 'unsafe-inline' fails as
            // well as a missing hash.
            EXPECT_EQ(d, (std::vector<std::string>{"script-src", "'self'",
                                                   std::string(kPageAssets.script_hash)}));
        } else if (d[0] == "connect-src") {
            saw_connect = true;
            // The service and nothing else.
            EXPECT_EQ(d, (std::vector<std::string>{"connect-src", vantel::build::kServiceOrigin}));
        }
    }
    EXPECT_TRUE(saw_script);
    EXPECT_TRUE(saw_connect);
}

} // namespace

// The scheme, host and origin are cut out of the page address; a typo there shows here.
static_assert(kAppScheme == "vantel");
static_assert(kAppHost == "localhost");
static_assert(kPageOrigin == "vantel://localhost");

TEST(AppSchemeOrigin, OnlyAddressesUnderThePageOrigin) {
    const std::pair<const char*, bool> cases[] = {
        {"vantel://localhost/index.html", true},
        {"vantel://localhost/", true},
        {"vantel://localhost/app.js?x=1", true},
        {"vantel://localhost", false}, // no path: not a document address WebKit asks for
        {"vantel://localhost.evil/index.html", false},
        {"vantel://localhostx/", false},
        {"vantel://elsewhere/index.html", false},
        {"https://localhost/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [uri, expected] : cases)
        EXPECT_EQ(on_page_origin(uri), expected) << uri;
}
