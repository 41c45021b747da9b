// Vantel Fichaje · Pantalla: the shop screen of the clock-in service.
#include "app.hpp"
#include "log.hpp"
#include "supervisor.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    vantel::log::init();
    // The screen runs in a child of this process, which starts it again if it dies.
    return vantel::supervisor::main(argc, argv, [](const std::vector<std::string>& args) {
        vantel::App app(args, vantel::page_host::kPageAssets);
        return app.run();
    });
}
