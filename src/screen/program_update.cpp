/*
 * Polls the program files from the main loop and turns a settled change into a log note or a
 * restart. Each look takes one stamp per file, compare sets them against the start and the
 * previous look, and decide maps the outcome to a step. A change is acted on only when two looks
 * in a row agree, the one made at construction included. The paths and starting stamps that a
 * Watch needs can be gathered beforehand from /proc.
 */
#include "screen/program_update.hpp"

#include "base/log.hpp"
#include "program_files.hpp"
#include "screen/supervised.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace vantel::program_update {
namespace {

// A stamp file larger than this is not one of ours.
constexpr off_t kStampMax = 4096;
constexpr std::size_t kBuildMax = 64;

bool build_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '+' || c == '~' || c == '-' || c == ':';
}

std::string shown(const std::string& build) {
    return build.empty() ? "an unknown build" : build;
}

} // namespace

FileStamp stamp_of(const std::string& path) {
    struct stat st = {};
    // A failed stat gives the default stamp, so two looks that both miss a file compare equal.
    if (path.empty() || stat(path.c_str(), &st) != 0) return {};
    // Seconds are widened before the multiplication: 2 s and 5 ns become 2000000005.
    return {.present = true,
            .device = st.st_dev,
            .inode = st.st_ino,
            .size = st.st_size,
            .mtime_ns =
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Installed compare(const Files& at_start, const Files& last, const Files& now) {
    // Tested first, so a file missing in two looks running is not taken for a settled change.
    if (std::any_of(now.begin(), now.end(), [](const FileStamp& f) { return !f.present; }))
        return Installed::Gone;
    // Tested before the last look, so a return to the starting files counts at once.
    if (now == at_start) return Installed::Same;
    // With A at start, looks of A, B, B give Same, Changing, New.
    if (now != last) return Installed::Changing;
    return Installed::New;
}

std::string build_from_stamp(std::string_view text) {
    text = text.substr(0, text.find('\n'));
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return "";
    // For "  1.2-3 \r" first is 2 and the last kept index is 6, so 6 - 2 + 1 = 5 characters
    // remain.
    text = text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
    if (text.size() > kBuildMax || text.front() < '0' || text.front() > '9') return "";
    if (!std::all_of(text.begin(), text.end(), build_char)) return "";
    return std::string(text);
}

Step decide(Installed installed, bool code_mode, bool supervised) {
    if (installed != Installed::New) return Step::Nothing;
    // Comes before the code check: telling interrupts nothing on screen, so it need not wait.
    if (!supervised) return Step::Tell;
    return code_mode ? Step::Wait : Step::Restart;
}

Watch::Watch(Config config) : config_(std::move(config)) {
    // A file missing at start (a build tree without its stamp) is not looked at.
    if (config_.at_start.size() != config_.files.size()) config_.at_start.clear();
    // Runs backwards so that an erase does not shift the entries still to be visited. Both lists
    // lose the same index, because compare pairs stamps by position.
    for (std::size_t i = config_.files.size(); i-- > 0;) {
        if (stamp_of(config_.files[i]).present) continue;
        config_.files.erase(config_.files.begin() + static_cast<std::ptrdiff_t>(i));
        if (!config_.at_start.empty())
            config_.at_start.erase(config_.at_start.begin() + static_cast<std::ptrdiff_t>(i));
    }
    last_ = look();
    // Given starting stamps may already differ from last_, when an upgrade came during the start;
    // the first timer look can then report New.
    at_start_ = config_.at_start.empty() ? last_ : config_.at_start;
    source_ = add_timeout<&Watch::on_look>(config_.interval, this);
}

Files Watch::look() const {
    Files files;
    for (const auto& f : config_.files)
        files.push_back(stamp_of(f));
    return files;
}

gboolean Watch::on_look(Watch* self) {
    const Files now = self->look();
    const Installed installed = compare(self->at_start_, self->last_, now);
    // Stored only after compare has read the older look; otherwise now would equal last_ and
    // Changing could not occur.
    self->last_ = now;
    const bool code_mode = self->config_.code_mode && self->config_.code_mode();
    const Step step = decide(installed, code_mode, self->config_.supervised);
    if (step == Step::Nothing) {
        // Back to the files it started from (a downgrade undone), or a removal: a later upgrade
        // is noted afresh.
        if (installed != Installed::Changing) self->waiting_noted_ = false;
        return G_SOURCE_CONTINUE;
    }
    std::string next;
    if (const FileStamp stamp = stamp_of(self->config_.stamp);
        stamp.present && stamp.size <= kStampMax) {
        gchar* text = nullptr;
        gsize length = 0;
        if (g_file_get_contents(self->config_.stamp.c_str(), &text, &length, nullptr)) {
            GCharPtr owned(text);
            // The length is capped again because the file may have grown since its size was
            // checked.
            next = build_from_stamp(std::string_view(text, std::min<gsize>(length, kStampMax)));
        }
    }
    const std::string& old = self->config_.build;
    switch (step) {
    case Step::Wait:
        if (!self->waiting_noted_)
            log::record(log::Level::Note, "update",
                        "update: build " + shown(next) + " is installed (this is " + old +
                            "); restarting into it once no code is on screen",
                        {{"VANTEL_BUILD", old}, {"VANTEL_NEW_BUILD", next}});
        self->waiting_noted_ = true;
        return G_SOURCE_CONTINUE;
    case Step::Tell:
        if (!self->told_)
            log::record(log::Level::Note, "update",
                        "update: build " + shown(next) + " is installed (this is " + old +
                            "); it runs from the program's next start",
                        {{"VANTEL_BUILD", old}, {"VANTEL_NEW_BUILD", next}});
        self->told_ = true;
        return G_SOURCE_CONTINUE;
    case Step::Restart:
        if (self->done_) return G_SOURCE_CONTINUE;
        self->done_ = true;
        log::record(log::Level::Note, "update",
                    "update: restarting from build " + old + " into build " + shown(next),
                    {{"VANTEL_BUILD", old}, {"VANTEL_NEW_BUILD", next}});
        (void)self->source_.release(); // this source ends here
        self->config_.restart(old, next);
        // GLib drops the source on this value, so no further look follows the restart.
        return G_SOURCE_REMOVE;
    case Step::Nothing:
        break;
    }
    return G_SOURCE_CONTINUE;
}

ProgramFiles program_files() {
    ProgramFiles files;
    GCharPtr self(g_file_read_link("/proc/self/exe", nullptr));
    if (!self) return files;
    // The file a process runs, through /proc; the file at `path` when that cannot be read.
    const auto running = [](const std::string& proc_exe, const std::string& path) {
        // The /proc link leads to the file being executed even after a rename has put another at
        // its path, which is how an upgrade during the start shows up.
        const FileStamp image = stamp_of(proc_exe);
        return image.present ? image : stamp_of(path);
    };
    files.programs.emplace_back(self.get());
    // Kept in step with programs, one stamp per path, since Watch discards a starting list of
    // another length.
    files.running.push_back(running("/proc/self/exe", self.get()));
    if (const std::string& parent = supervisor::parent_program();
        !parent.empty() && supervisor::supervised()) {
        files.programs.push_back(parent);
        // The parent that started this process.
        files.running.push_back(running("/proc/" + std::to_string(getppid()) + "/exe", parent));
    }
    GCharPtr dir(g_path_get_dirname(self.get()));
    GCharPtr stamp(g_build_filename(dir.get(), program_files::kBuildStamp, nullptr));
    files.stamp = stamp.get();
    return files;
}

} // namespace vantel::program_update
