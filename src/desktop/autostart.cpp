/*
 * Registers the program to start at login, once. autostart_check looks for a marker file; if there
 * is none, enable_autostart finds the program's path, builds the entry's text and writes it, and
 * the marker follows only after that has succeeded. A failed attempt is therefore repeated at the
 * next start, while an entry the user later deletes stays deleted. The command line goes through
 * two layers of escaping in a fixed order: exec_quote for each argument, then
 * escape_key_file_value for the whole line.
 */
#include "desktop/autostart.hpp"

#include "base/glib_ptr.hpp"
#include "base/identity.hpp"
#include "base/log.hpp"
#include "screen/app_data.hpp"
#include "screen/supervised.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace vantel::desktop {
namespace {

// A different name here would make existing installations register once more.
constexpr const char* kMarkerFile = "autoarranque.ok";

// Characters that make an Exec argument need double quotes.
bool needs_quotes(std::string_view arg) {
    // The percent sign is not in this set, as exec_quote doubles it with or without quotes.
    return arg.find_first_of(" \t\n\"'\\`><~|&;$*?#()") != std::string_view::npos;
}

// The escapes every string value of a desktop entry gets, applied after the Exec quoting.
std::string escape_key_file_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

Result<std::string> program_path() {
    // An AppImage runs from a temporary mount that goes away when it exits, so the path of its
    // executable would be useless at the next login; APPIMAGE names the image file itself. An
    // empty value counts as unset.
    const char* appimage = g_getenv("APPIMAGE");
    if (appimage && *appimage) return std::string(appimage);
    // The program that started this screen, which is what a login must start.
    if (const std::string& parent = supervisor::parent_program(); !parent.empty()) return parent;
    char buf[PATH_MAX];
    if (!realpath("/proc/self/exe", buf)) return failure(g_strerror(errno));
    return std::string(buf);
}

} // namespace

std::string exec_quote(std::string_view arg) {
    const bool quoted = needs_quotes(arg);
    std::string out;
    out.reserve(arg.size() + 2);
    if (quoted) out += '"';
    for (char c : arg) {
        // A single percent sign would start a field code such as %f, which the launcher replaces.
        if (c == '%') {
            out += "%%";
            continue;
        }
        // Inside double quotes these four still need a backslash; for the others in needs_quotes
        // the quotes are enough.
        if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (quoted) out += '"';
    return out;
}

std::string autostart_entry_text(std::string_view product_name, std::string_view program_path,
                                 std::span<const std::string> args) {
    std::string exec = exec_quote(program_path);
    // The separating space stays outside the quotes, so a space within an argument does not split
    // it.
    for (const auto& a : args) {
        exec += ' ';
        exec += exec_quote(a);
    }
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.0\n";
    text += "Name=";
    text += product_name;
    text += "\nComment=";
    text += product_name;
    text += " startup script\n";
    // The second layer doubles the backslashes of the first: the argument a$b is "a\$b" after
    // exec_quote and "a\\$b" in the file. Reading undoes them in reverse.
    text += "Exec=" + escape_key_file_value(exec) + "\n";
    text += "StartupNotify=false\n";
    text += "Terminal=false";
    return text;
}

Result<void> enable_autostart(std::span<const std::string> args) {
    // The autostart directory always sits under HOME, whatever XDG_CONFIG_HOME says.
    const char* home = g_getenv("HOME");
    if (!home || !*home) return failure("unknown path");
    GCharPtr dir(g_build_filename(home, ".config", "autostart", nullptr));
    // The mode applies only to directories created here; existing ones keep theirs and count as
    // success.
    if (g_mkdir_with_parents(dir.get(), 0700) != 0) return failure(g_strerror(errno));

    auto path = program_path();
    if (!path) return path.error();

    const std::string file_name = std::string(identity::kProductName) + ".desktop";
    GCharPtr entry(g_build_filename(dir.get(), file_name.c_str(), nullptr));
    const std::string text = autostart_entry_text(identity::kProductName, *path, args);
    GErrorPtr err;
    if (!g_file_set_contents(entry.get(), text.data(), static_cast<gssize>(text.size()), out(err)))
        return failure(err->message);
    return {};
}

void autostart_check(std::span<const std::string> args) {
    // With no place for the marker nothing is registered, since each later start would write the
    // entry again.
    auto marker = locate_app_file(kMarkerFile);
    if (!marker) {
        log::record(log::Level::Note, "autostart",
                    "start at login not registered: " + marker.error().text);
        return;
    }
    GStatBuf st;
    // The link itself is examined, so a marker that is a dangling symlink still counts. Any error,
    // not only a missing file, leads to registering.
    if (g_lstat(marker->c_str(), &st) == 0) {
        // Registered before: leave the entry alone, whatever became of it.
        log::record(log::Level::Note, "autostart", "start at login registered before: entry left");
        return;
    }
    if (auto enabled = enable_autostart(args); !enabled) {
        log::record(log::Level::Note, "autostart",
                    "start at login not registered (trying again next start): " +
                        enabled.error().text);
        return;
    }
    log::record(log::Level::Note, "autostart", "start at login registered: entry written");
    // A marker that cannot be written only means registering again next start.
    g_file_set_contents(marker->c_str(), "1", 1, nullptr);
}

} // namespace vantel::desktop
