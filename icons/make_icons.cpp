// Build-time tool: writes the application icon set for the hicolor theme from the one drawing
// (app_icon_drawing.cpp):
//   OUT/scalable/apps/NAME.svg and OUT/<n>x<n>/apps/NAME.png for every size given.
// Usage: make_icons OUT NAME SIZE...
#include "app_icon_drawing.hpp"

#include <cairo-svg.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vantel::icon;

namespace {

// Draws the icon on a square bitmap of its own, scaled so that the drawing fills it: size 48 gives
// a factor of 48 / 32 = 1.5. The directory of `file` must already exist.
bool write_png(const fs::path& file, int size) {
    SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
    {
        // The inner block ends the context before the surface's pixels are flushed and written
        // out.
        ContextPtr cr(cairo_create(surface.get()));
        const double scale = static_cast<double>(size) / kDesignSize;
        cairo_scale(cr.get(), scale, scale);
        draw(cr.get());
    }
    cairo_surface_flush(surface.get());
    return cairo_surface_write_to_png(surface.get(), file.c_str()) == CAIRO_STATUS_SUCCESS;
}

bool write_svg(const fs::path& file) {
    SurfacePtr surface(cairo_svg_surface_create(file.c_str(), kDesignSize, kDesignSize));
    cairo_svg_surface_set_document_unit(surface.get(), CAIRO_SVG_UNIT_PX);
    {
        ContextPtr cr(cairo_create(surface.get()));
        draw(cr.get());
    }
    // Finishing writes out the rest of the document, so the status read after it also covers
    // errors in writing the file. Left to the destructor, such an error would go unseen.
    cairo_surface_finish(surface.get());
    return cairo_surface_status(surface.get()) == CAIRO_STATUS_SUCCESS;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s OUT NAME SIZE...\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    const std::string name = argv[2];
    std::vector<int> sizes;
    for (int i = 3; i < argc; ++i) {
        // Text that is not a number gives 0 and is refused with the sizes out of range. All sizes
        // are checked before anything is written, so a bad one leaves no partial icon set.
        const int n = std::atoi(argv[i]);
        if (n <= 0 || n > 4096) {
            std::fprintf(stderr, "bad size: %s\n", argv[i]);
            return 2;
        }
        sizes.push_back(n);
    }
    std::error_code ec;
    const fs::path svg_dir = out / "scalable" / "apps";
    // A directory that already exists is no error, so the tool can run again over its earlier
    // output.
    fs::create_directories(svg_dir, ec);
    if (ec || !write_svg(svg_dir / (name + ".svg"))) {
        std::fprintf(stderr, "cannot write %s\n", (svg_dir / (name + ".svg")).c_str());
        return 1;
    }
    for (int n : sizes) {
        // Size 48 goes to OUT/48x48/apps. The first failure ends the run, and files already
        // written stay.
        const fs::path dir = out / (std::to_string(n) + "x" + std::to_string(n)) / "apps";
        fs::create_directories(dir, ec);
        if (ec || !write_png(dir / (name + ".png"), n)) {
            std::fprintf(stderr, "cannot write %s\n", (dir / (name + ".png")).c_str());
            return 1;
        }
    }
    return 0;
}
