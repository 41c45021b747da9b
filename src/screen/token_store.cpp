#include "screen/token_store.hpp"

#include "base/glib_ptr.hpp"
#include "base/handle.hpp"
#include "base/log.hpp"
#include "screen/app_data.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <utility>

namespace vantel {
namespace {

constexpr const char* kTokenFile = "pantalla.token";

void close_descriptor(int fd) {
    close(fd);
}
using FileDescriptor = ValueHandle<int, close_descriptor, -1>;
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

// What a path names, in a person's words, for a file that is not a regular one.
std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

// Says once per kind why the token file counts as none: a folder, a pipe, a link, an
// unreadable file; never its content. Said again only when the reason changes.
void report_unusable(const std::string& why) {
    static std::mutex m;
    static std::string last;
    std::lock_guard lock(m);
    if (why == last) return;
    last = why;
    log::record(log::Level::Warning, "token",
                "stored token ignored: the token file is " + why +
                    "; the screen counts as not paired");
}

// The token whose deletion failed in this run (its hash: the token itself is not kept), which
// is never used again although its file stays.
std::mutex revoked_mutex;
std::optional<std::size_t> revoked;

bool is_revoked(const std::string& token) {
    std::lock_guard lock(revoked_mutex);
    return revoked && *revoked == std::hash<std::string>{}(token);
}

StoredText read_stored_text() {
    auto path = locate_app_file(kTokenFile);
    if (!path) return {};

    // Only a regular file is read: a link is not followed (another file's content would go out
    // as the bearer token), and a pipe or a device must not block the start on its open or its
    // read.
    const int fd = open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        report_unusable(errno == ELOOP ? std::string("a symbolic link")
                                       : std::string("unreadable (") + g_strerror(errno) + ")");
        return {};
    }
    const FileDescriptor file(fd);
    struct stat st = {};
    if (fstat(file.get(), &st) != 0) {
        report_unusable(std::string("unreadable (") + g_strerror(errno) + ")");
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        report_unusable(kind_of(st.st_mode));
        return {};
    }
    // A token with generous white space around it; a larger file is never read whole.
    constexpr off_t kFileMax = 16 * static_cast<off_t>(kTokenMax);
    if (st.st_size > kFileMax) return {std::nullopt, true};
    std::string contents;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            report_unusable(std::string("unreadable (") + g_strerror(errno) + ")");
            return {};
        }
        if (n == 0) break;
        contents.append(buffer, static_cast<std::size_t>(n));
        if (contents.size() > static_cast<std::size_t>(kFileMax)) return {std::nullopt, true};
    }
    if (!g_utf8_validate(contents.data(), static_cast<gssize>(contents.size()), nullptr)) return {};
    std::string token = trim_white_space(contents);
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
    if (stored.text && is_revoked(*stored.text)) return std::nullopt;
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
        const std::optional<std::string> stored = read_stored_text().text;
        if (g_unlink(path.c_str()) != 0 && errno != ENOENT) {
            // The file stays: its token is not used again in this run (the service has revoked
            // it), and the pairing form says why a new one cannot be stored either.
            const int err = errno;
            if (stored) {
                std::lock_guard lock(revoked_mutex);
                revoked = std::hash<std::string>{}(*stored);
            }
            log::record(log::Level::Warning, "token",
                        std::string("token not deleted: ") + g_strerror(err) +
                            "; it is not used again while the program runs");
            return {};
        }
        log::record(log::Level::Note, "token", "token deleted");
        return {};
    }
    if (const int err = replace_file_private(path, trimmed)) {
        log::record(log::Level::Note, "token", std::string("token not stored: ") + g_strerror(err));
        // A folder that cannot be written: said apart, so that the page does not ask for a new
        // code that could not be stored either.
        if (err == EACCES || err == EPERM || err == EROFS || err == EISDIR) {
            GCharPtr folder(g_path_get_dirname(path.c_str()));
            return failure(std::string(kUnwritableMark) + " " +
                           (err == EISDIR ? path : std::string(folder.get())));
        }
        return failure(g_strerror(err));
    }
    {
        std::lock_guard lock(revoked_mutex);
        revoked.reset();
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
