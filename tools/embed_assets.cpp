// Build-time tool: stores the page files inside the program.
//
//   embed_assets --out FILE.cpp --symbol NAME --bridge BRIDGE.js [--define KEY=VALUE]...
//                --root DIR FILE...
//
// Each FILE has every KEY of the --define options replaced by its VALUE, is compressed with
// Brotli (quality 11) and stored under "/" + its path relative to DIR. The bridge script is
// stored verbatim together with its CSP hash ('sha256-' + Base64 of its SHA-256, in quotes).
// The output defines `const vantel::page_host::AssetTable vantel::page_host::NAME`.

#include "base/glib_ptr.hpp"

#include <brotli/encode.h>
#include <glib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
    std::string out;
    std::string symbol;
    std::string bridge;
    std::string root;
    std::vector<std::pair<std::string, std::string>> defines;
    std::vector<std::string> files;
};

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

bool valid_identifier(std::string_view s) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
    for (char c : s) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--out") {
            o.out = value();
        } else if (arg == "--symbol") {
            o.symbol = value();
        } else if (arg == "--bridge") {
            o.bridge = value();
        } else if (arg == "--root") {
            o.root = value();
        } else if (arg == "--define") {
            const std::string d = value();
            const auto eq = d.find('=');
            if (eq == std::string::npos || eq == 0) fail("--define needs NAME=VALUE: " + d);
            o.defines.emplace_back(d.substr(0, eq), d.substr(eq + 1));
        } else if (arg.starts_with("--")) {
            fail("unknown option " + std::string(arg));
        } else {
            o.files.emplace_back(arg);
        }
    }
    if (o.out.empty() || o.symbol.empty() || o.bridge.empty() || o.root.empty())
        fail("--out, --symbol, --bridge and --root are required");
    if (!valid_identifier(o.symbol)) fail("--symbol is not a C++ identifier: " + o.symbol);
    if (o.files.empty()) fail("no page files given");
    return o;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) fail("cannot read " + path);
    return std::move(ss).str();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

std::string compress(const std::string& input) {
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0) fail("file too large to compress");
    std::string encoded(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               input.size(), reinterpret_cast<const uint8_t*>(input.data()), &size,
                               reinterpret_cast<uint8_t*>(encoded.data())))
        fail("Brotli compression failed");
    encoded.resize(size);
    return encoded;
}

std::string csp_hash(const std::string& bytes) {
    vantel::Handle<GChecksum, g_checksum_free> sum(g_checksum_new(G_CHECKSUM_SHA256));
    g_checksum_update(sum.get(), reinterpret_cast<const guchar*>(bytes.data()),
                      static_cast<gssize>(bytes.size()));
    guint8 digest[32];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum.get(), digest, &len);
    vantel::GCharPtr b64(g_base64_encode(digest, len));
    return "'sha256-" + std::string(b64.get()) + "'";
}

// Key of a page file: "/" + its path under the root, with forward slashes.
std::string key_for(const std::string& root, const std::string& file) {
    const fs::path rel = fs::weakly_canonical(file).lexically_relative(fs::weakly_canonical(root));
    const std::string r = rel.generic_string();
    if (r.empty() || r == "." || r.starts_with("..")) fail(file + " is not under " + root);
    return "/" + r;
}

// A C++ string literal; everything but plain letters, digits and a few marks as octal escapes.
std::string literal(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '-' || c == '_' ||
                           c == '\'' || c == '+' || c == '=' || c == ' ';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

// Hex list of the bytes, with one trailing zero byte so that no array is empty.
void write_bytes(std::ostream& os, std::string_view name, std::string_view bytes) {
    os << "constexpr unsigned char " << name << "[] = {";
    std::size_t n = 0;
    char buf[8];
    for (unsigned char c : bytes) {
        if (n++ % 16 == 0) os << "\n    ";
        std::snprintf(buf, sizeof buf, "0x%02x,", c);
        os << buf;
    }
    os << "\n    0x00};\n";
}

// Text as a run of string literals, one per source line of the text.
void write_text(std::ostream& os, std::string_view name, std::string_view text) {
    os << "constexpr char " << name << "[] =";
    if (text.empty()) os << " \"\"";
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const auto len = nl == std::string_view::npos ? text.size() : nl + 1;
        os << "\n    " << literal(text.substr(0, len));
        text.remove_prefix(len);
    }
    os << ";\n";
}

void write_output(const Options& o) {
    std::ostringstream os;
    os << "// Generated by tools/embed_assets. Do not edit.\n"
       << "#include \"page_host/asset_table.hpp\"\n\n"
       << "namespace vantel::page_host {\n\n"
       << "extern const AssetTable " << o.symbol << ";\n\n"
       << "namespace {\n\n";

    std::set<std::string> keys;
    std::vector<std::pair<std::string, std::size_t>> entries; // key, compressed size
    for (const auto& file : o.files) {
        const std::string key = key_for(o.root, file);
        if (!keys.insert(key).second) fail("page file given twice: " + key);
        std::string text = read_file(file);
        for (const auto& [name, value] : o.defines)
            replace_all(text, name, value);
        const std::string packed = compress(text);
        write_bytes(os, "kFile" + std::to_string(entries.size()), packed);
        entries.emplace_back(key, packed.size());
    }

    const std::string bridge = read_file(o.bridge);
    write_text(os, "kBridge", bridge);

    os << "\nconstexpr Asset kAssets[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
        os << "    {" << literal(entries[i].first) << ", {kFile" << i << ", " << entries[i].second
           << "}},\n";
    os << "};\n\n} // namespace\n\n"
       << "constinit const AssetTable " << o.symbol << "{\n"
       << "    kAssets,\n"
       << "    " << literal(csp_hash(bridge)) << ",\n"
       << "    std::string_view(kBridge, " << bridge.size() << "),\n"
       << "};\n\n} // namespace vantel::page_host\n";

    // Write next to the target and rename, so an interrupted run leaves no half file.
    const std::string tmp = o.out + ".tmp";
    if (const fs::path dir = fs::path(o.out).parent_path(); !dir.empty())
        fs::create_directories(dir);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << os.str();
        out.close();
        if (!out) fail("cannot write " + tmp);
    }
    fs::rename(tmp, o.out);
}

} // namespace

int main(int argc, char** argv) {
    try {
        write_output(parse(argc, argv));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "embed_assets: " << e.what() << "\n";
        return 1;
    }
}
