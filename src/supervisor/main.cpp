// Vantel Fichaje · Pantalla: the shop screen of the clock-in service. The program people start:
// it runs the screen program and starts it again when it dies (src/supervisor/supervisor.hpp).
#include "base/log.hpp"
#include "supervisor/supervisor.hpp"

int main(int argc, char** argv) {
    const std::string charset = vantel::log::take_locale();
    vantel::log::init();
    vantel::log::note_locale(charset);
    return vantel::supervisor::main(argc, argv);
}
