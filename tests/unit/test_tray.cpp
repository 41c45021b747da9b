#include "desktop/tray.hpp"

#include "glib_ptr.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vantel::desktop {
namespace {

TEST(OpenFirstLibrary, ListsEveryLoadErrorInOrderWhenNoneLoads) {
    std::string error;
    void* lib = open_first_library({"libvantel-missing-a.so.1", "libvantel-missing-b.so"}, error);
    EXPECT_EQ(lib, nullptr);
    const std::string head =
        "Failed to load ayatana-appindicator3 or appindicator3 dynamic library: ";
    ASSERT_EQ(error.rfind(head, 0), 0u) << error;
    const auto a = error.find("libvantel-missing-a.so.1");
    const auto sep = error.find("; ");
    const auto b = error.find("libvantel-missing-b.so");
    ASSERT_NE(a, std::string::npos) << error;
    ASSERT_NE(b, std::string::npos) << error;
    EXPECT_LT(a, sep);
    EXPECT_LT(sep, b);
}

TEST(OpenFirstLibrary, TakesTheFirstThatLoads) {
    std::string error = "untouched";
    EXPECT_NE(open_first_library({"libvantel-missing.so", "libm.so.6"}, error), nullptr);
    EXPECT_EQ(error, "untouched");
}

struct Pixel {
    guchar r, g, b, a;
};
Pixel at(GdkPixbuf* p, int x, int y) {
    const guchar* px = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * 4;
    return {px[0], px[1], px[2], px[3]};
}
bool dark(Pixel p) {
    return p.r + p.g + p.b < 3 * 100;
}
bool white(Pixel p) {
    return p.r == 255 && p.g == 255 && p.b == 255;
}

TEST(AppIcon, IsAnOpaque32PixelRgbaImage) {
    GdkPixbuf* icon = app_icon();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon, app_icon()); // one image for the program's life
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    EXPECT_EQ(gdk_pixbuf_get_n_channels(icon), 4);
    EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(icon), 8);
    int opaque = 0, darks = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            opaque += at(icon, x, y).a == 255;
            darks += dark(at(icon, x, y));
        }
    EXPECT_EQ(opaque, 32 * 32);
    EXPECT_GT(darks, 60);
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}})
        EXPECT_TRUE(white(at(icon, x, y))) << x << "," << y;
}

// The ring is closed on the left and open on the right, at the height of its centre.
TEST(AppIcon, RingIsOpenOnTheRight) {
    GdkPixbuf* icon = app_icon();
    bool left = false, right = false;
    for (int x = 0; x < 8; ++x)
        left |= dark(at(icon, x, 17));
    for (int x = 24; x < 32; ++x)
        right |= dark(at(icon, x, 17));
    EXPECT_TRUE(left);
    EXPECT_FALSE(right);
}

// icons/app-icon.png is generated from the same drawing (icons/make_icon.sh).
TEST(AppIcon, MatchesTheIconFileInTheSourceTree) {
    const auto png = std::filesystem::path(__FILE__).parent_path() / "../../icons/app-icon.png";
    GErrorPtr error;
    auto file = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(png.c_str(), out(error)));
    ASSERT_TRUE(file) << (error ? error->message : "");
    GdkPixbuf* icon = app_icon();
    ASSERT_EQ(gdk_pixbuf_get_width(file.get()), 32);
    ASSERT_EQ(gdk_pixbuf_get_height(file.get()), 32);
    ASSERT_EQ(gdk_pixbuf_get_n_channels(file.get()), 4);
    int differing = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            Pixel a = at(icon, x, y), b = at(file.get(), x, y);
            differing += a.r != b.r || a.g != b.g || a.b != b.b || a.a != b.a;
        }
    EXPECT_EQ(differing, 0) << "regenerate with icons/make_icon.sh";
}

} // namespace
} // namespace vantel::desktop
