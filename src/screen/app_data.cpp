/*
 * Builds the paths of the program's own files from two environment values. Working out the
 * directory leaves the disk alone; only asking for a file's path creates the directory, and the
 * file itself is not created.
 */
#include "screen/app_data.hpp"

#include "base/glib_ptr.hpp"
#include "base/identity.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>

namespace vantel {

std::optional<std::string> app_data_dir_from(const char* xdg_data_home, const char* home) {
    // An empty value is not absolute either, so it falls through to HOME just as a relative one
    // does.
    if (xdg_data_home && g_path_is_absolute(xdg_data_home)) {
        GCharPtr dir(g_build_filename(xdg_data_home, identity::kAppId, nullptr));
        return std::string(dir.get());
    }
    // No guess from the password database: without HOME there is no directory to use.
    if (!home || !*home) return std::nullopt;
    GCharPtr dir(g_build_filename(home, ".local", "share", identity::kAppId, nullptr));
    return std::string(dir.get());
}

Result<std::string> locate_app_file(const std::string& file_name) {
    auto dir = app_data_dir_from(g_getenv("XDG_DATA_HOME"), g_getenv("HOME"));
    if (!dir) return failure("unknown path");
    if (g_mkdir_with_parents(dir->c_str(), 0777) != 0) {
        // Copied at once, before another call can overwrite errno.
        const int saved = errno;
        return failure(g_strerror(saved));
    }
    GCharPtr path(g_build_filename(dir->c_str(), file_name.c_str(), nullptr));
    return std::string(path.get());
}

} // namespace vantel
