// The screen program: windows, tray and page host. Started by the program people start
// (src/supervisor/main.cpp), which starts it again when it dies; it also runs on its own.
#include "base/log.hpp"
#include "screen/app.hpp"
#include "screen/supervised.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::string charset = vantel::log::take_locale();
    vantel::log::init();
    vantel::log::note_locale(charset);
    vantel::supervisor::adopt_parent();
    const std::vector<std::string> args(argv, argv + argc);
    int status = 0;
    bool rejoin = false, shown = false;
    {
        vantel::App app(args, vantel::page_host::kPageAssets);
        status = app.run();
        rejoin = app.ended_for_parent();
        shown = app.shown_asked();
    }
    // Its parent gone, the screen ended as through "Salir" and becomes the parent of a new one.
    if (rejoin) {
        const std::string failed = vantel::supervisor::rejoin_parent(args, shown);
        vantel::log::record(vantel::log::Level::Warning, "parent-gone",
                            "cannot start the program anew: " + failed);
    }
    return status;
}
