// Vantel Fichaje · Pantalla: the shop screen of the clock-in service.
#include "app.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    vantel::App app(std::move(args), vantel::page_host::kPageAssets);
    return app.run();
}
