#include "token_store.hpp"

#include "app_data.hpp"
#include "glib_ptr.hpp"
#include "log.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vantel {
namespace {

constexpr const char* kTokenFile = "pantalla.token";
// A store writes `<file>.XXXXXX` (g_mkstemp's six characters) and renames it over the file.
constexpr const char* kTempSuffix = ".XXXXXX";

bool is_temp_of(std::string_view name, std::string_view file) {
    const std::size_t suffix = std::char_traits<char>::length(kTempSuffix);
    if (name.size() != file.size() + suffix || name.substr(0, file.size()) != file ||
        name[file.size()] != '.')
        return false;
    for (char c : name.substr(file.size() + 1))
        if (!g_ascii_isalnum(c)) return false;
    return true;
}

// The characters with the Unicode White_Space property.
bool is_white_space(gunichar c) {
    switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Owns a file descriptor and, until committed, the temporary file it was opened on.
class TempFile {
  public:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) close(fd_);
        if (!path_.empty()) g_unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Closes the descriptor; returns the errno of a failed close, or 0.
    int close_fd() {
        const int rc = close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }
    void keep() { path_.clear(); }

  private:
    int fd_;
    std::string path_;
};

// Writes `data` to `path` so that a crash or a full disk leaves either the old file or the
// new one: a 0600 temporary file beside it, flushed to disk, then renamed over it.
// Returns the errno of the failure, or 0.
int replace_file_private(const std::string& path, std::string_view data) {
    std::string tmpl = path + kTempSuffix;
    const int fd = g_mkstemp_full(tmpl.data(), O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    TempFile tmp(fd, tmpl);

    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(tmp.fd(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(tmp.fd()) != 0) return errno;
    if (const int err = tmp.close_fd()) return err;
    if (g_rename(tmp.path().c_str(), path.c_str()) != 0) return errno;
    tmp.keep();
    return 0;
}

} // namespace

std::string trim_white_space(std::string_view utf8) {
    const char* const begin = utf8.data();
    const char* const end = begin + utf8.size();
    if (!g_utf8_validate(begin, static_cast<gssize>(utf8.size()), nullptr))
        return std::string(utf8);

    const char* first = begin;
    while (first < end && is_white_space(g_utf8_get_char(first)))
        first = g_utf8_next_char(first);
    const char* last = end; // one past the last kept character
    while (last > first) {
        const char* prev = g_utf8_find_prev_char(first, last);
        if (!prev || !is_white_space(g_utf8_get_char(prev))) break;
        last = prev;
    }
    return std::string(first, static_cast<size_t>(last - first));
}

bool is_token_shape(std::string_view token) {
    if (token.empty() || token.size() > kTokenMax) return false;
    for (char c : token) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    }
    return true;
}

namespace {

// What reading the file found: the trimmed text, or why there is none.
struct StoredText {
    std::optional<std::string> text;
    bool too_long = false; // the file is larger than any token with white space around it
};

StoredText read_stored_text() {
    auto path = locate_app_file(kTokenFile);
    if (!path) return {};

    // A token with generous white space around it; a larger file is never read whole.
    constexpr goffset kFileMax = 16 * static_cast<goffset>(kTokenMax);
    GStatBuf st{};
    if (g_stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kFileMax)
        return {std::nullopt, true};

    char* raw = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path->c_str(), &raw, &len, nullptr)) return {};
    GCharPtr contents(raw);
    if (!g_utf8_validate(contents.get(), static_cast<gssize>(len), nullptr)) return {};
    std::string token = trim_white_space(std::string_view(contents.get(), len));
    if (token.empty()) return {};
    return {std::move(token)};
}

} // namespace

std::optional<std::string> leer_token() {
    StoredText stored = read_stored_text();
    if (stored.too_long || (stored.text && !is_token_shape(*stored.text))) {
        // Its size only: the text may still be a token with something wrong in it.
        const std::string what = stored.too_long ? std::string("larger than any token")
                                                 : std::to_string(stored.text->size()) + " bytes";
        log::record(log::Level::Warning, "token",
                    "stored token ignored: not a token (" + what +
                        "); the screen counts as not paired");
        return std::nullopt;
    }
    return std::move(stored.text);
}

std::string stored_token_text() {
    return read_stored_text().text.value_or("");
}

Result<void> guardar_token(const std::optional<std::string>& token) {
    // The log says what happened to the token, never what it is.
    auto located = locate_app_file(kTokenFile);
    if (!located) {
        log::record(log::Level::Note, "token", "token not stored: " + located.error().text);
        return located.error();
    }
    const std::string& path = *located;

    const std::string trimmed = token ? trim_white_space(*token) : std::string();
    if (trimmed.empty()) {
        g_unlink(path.c_str()); // absent already, or not removable: either way nothing to report
        log::record(log::Level::Note, "token", "token deleted");
        return {};
    }
    if (const int err = replace_file_private(path, trimmed)) {
        log::record(log::Level::Note, "token", std::string("token not stored: ") + g_strerror(err));
        return failure(g_strerror(err));
    }
    log::record(log::Level::Note, "token", "token stored");
    return {};
}

int remove_interrupted_token_stores() {
    const auto dir = app_data_dir_from(g_getenv("XDG_DATA_HOME"), g_getenv("HOME"));
    if (!dir) return 0;
    GDirPtr listing(g_dir_open(dir->c_str(), 0, nullptr));
    if (!listing) return 0; // no folder yet: nothing was ever stored
    int removed = 0;
    while (const char* name = g_dir_read_name(listing.get())) {
        if (!is_temp_of(name, kTokenFile)) continue;
        GCharPtr path(g_build_filename(dir->c_str(), name, nullptr));
        if (g_file_test(path.get(), G_FILE_TEST_IS_SYMLINK) ||
            !g_file_test(path.get(), G_FILE_TEST_IS_REGULAR))
            continue;
        if (g_unlink(path.get()) == 0) ++removed;
    }
    return removed;
}

} // namespace vantel
