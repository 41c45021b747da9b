// Writes the application icon, as the program draws it, to the PNG file named by argv[1].
#include "desktop/tray.hpp"
#include "glib_ptr.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return 2;
    }
    vantel::GErrorPtr error;
    if (!gdk_pixbuf_save(vantel::desktop::app_icon(), argv[1], "png", vantel::out(error),
                         nullptr)) {
        std::fprintf(stderr, "%s\n", error->message);
        return 1;
    }
    return 0;
}
