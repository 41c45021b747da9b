// A running screen restarts into the program files that an upgrade of the package put in place of
// its own. The system's updates (apt, unattended-upgrades) replace the files while the screen
// runs; the screen looks at them every few seconds, waits until they have settled and no code is
// on screen, says which build it leaves for which, and ends with a note to its supervising parent,
// which runs the new program file (src/supervisor.hpp, note_new_build).
#pragma once

#include "base/glib_ptr.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantel::program_update {

// One program file as the file system has it: a package upgrade writes a new file and renames it
// over the old one, so the inode changes even when the bytes are the same.
struct FileStamp {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The program files at one look, in a fixed order.
using Files = std::vector<FileStamp>;

// Stats `path` (following links); absent when it cannot be stat'ed.
FileStamp stamp_of(const std::string& path);

enum class Installed {
    Same,     // the files this screen started from
    Changing, // differ from the last look: the package manager may still be at work
    Gone,     // a file is missing: a removal (nothing to run), or an upgrade half-way
    New,      // all there, not what this screen started from, unchanged since the last look
};

// Compares this look at the program files with the one at start and the last one.
Installed compare(const Files& at_start, const Files& last, const Files& now);

// The build a stamp file names: its first line without surrounding white space, when it looks
// like a Debian version (at most 64 characters of digits, letters and . + ~ - :, a digit first);
// otherwise empty.
std::string build_from_stamp(std::string_view text);

enum class Step {
    Nothing, // keep looking
    Wait,    // a new build is installed but a code is on screen: look again
    Restart, // end this screen and have the parent run the new program files
    Tell,    // a new build is installed and nobody would start it: say so once
};

// What to do at a look: `code_mode` while a code (or its clock-in) is on screen; `supervised`
// when a parent would start the new program.
Step decide(Installed installed, bool code_mode, bool supervised);

// Looks at the program files every `interval` on the main loop from its construction on; calls
// `restart(old_build, new_build)` at the first look where `decide` says Restart (once).
class Watch {
  public:
    struct Config {
        std::vector<std::string> files; // the program files to look at
        // What this process started from, file by file (the running images); looked at anew
        // when empty or of another length.
        Files at_start;
        std::string stamp;               // the build stamp file, read when they change
        std::string build;               // this process's build
        std::function<bool()> code_mode; // whether a code is on screen (UI thread)
        bool supervised = false;         // whether a parent starts the new program
        std::function<void(const std::string&, const std::string&)> restart;
        std::chrono::milliseconds interval{5000};
    };
    explicit Watch(Config config);
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

  private:
    Files look() const;
    static gboolean on_look(Watch* self);

    Config config_;
    Files at_start_, last_;
    bool waiting_noted_ = false;
    bool told_ = false;
    bool done_ = false;
    SourceId source_;
};

// This screen's program files: its own file, the started program's file (when a parent started
// it), and the build stamp beside its own file; with the files the running processes were
// started from (through /proc), which an upgrade during the start may already have replaced.
struct ProgramFiles {
    std::vector<std::string> programs;
    Files running; // one per program
    std::string stamp;
};
ProgramFiles program_files();

} // namespace vantel::program_update
