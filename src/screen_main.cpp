// The screen program: windows, tray and page host. Started by the program people start
// (src/main.cpp), which starts it again when it dies; it also runs on its own.
#include "app.hpp"
#include "log.hpp"
#include "supervisor.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::string charset = vantel::log::take_locale();
    vantel::log::init();
    vantel::log::note_locale(charset);
    vantel::supervisor::adopt_parent();
    vantel::App app(std::vector<std::string>(argv, argv + argc), vantel::page_host::kPageAssets);
    return app.run();
}
