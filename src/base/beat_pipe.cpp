#include "base/beat_pipe.hpp"

#include "base/glib_ptr.hpp"
#include "program_files.hpp"

#include <glib.h>

namespace vantel::beat_pipe {

std::string own_file() {
    GCharPtr link(g_file_read_link("/proc/self/exe", nullptr));
    return link ? link.get() : "";
}

std::string screen_program_beside(const std::string& parent) {
    if (parent.empty()) return "";
    GCharPtr dir(g_path_get_dirname(parent.c_str()));
    for (const char* relative : {".", program_files::kScreenDirFromBin}) {
        GCharPtr path(
            g_build_filename(dir.get(), relative, program_files::kScreenProgram, nullptr));
        GCharPtr canonical(g_canonicalize_filename(path.get(), nullptr));
        // There, whether or not it can be run: one that cannot is said with its reason.
        if (g_file_test(canonical.get(), G_FILE_TEST_IS_REGULAR)) return canonical.get();
    }
    return "";
}

} // namespace vantel::beat_pipe
