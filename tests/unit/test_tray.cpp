#include "desktop/tray.hpp"

#include "base/glib_ptr.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vantel::desktop {
namespace {

TEST(OpenFirstLibrary, ListsEveryLoadErrorInOrderWhenNoneLoads) {
    auto lib = open_first_library({"libvantel-missing-a.so.1", "libvantel-missing-b.so"});
    ASSERT_FALSE(lib.ok());
    EXPECT_EQ(lib.error().kind, ErrorKind::LibraryMissing);
    const std::string& error = lib.error().text;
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
    auto lib = open_first_library({"libvantel-missing.so", "libm.so.6"});
    ASSERT_TRUE(lib.ok()) << lib.error().text;
    EXPECT_NE(*lib, nullptr);
}

// Every form a watcher lists an item in counts by its bus name, and only by the whole name.
TEST(WatcherEntry, MatchesTheBusNameInEveryForm) {
    struct Case {
        const char* entry;
        bool ours;
    };
    const Case cases[] = {
        {":1.19", true},                                       // the bare name
        {":1.19/org/ayatana/NotificationItem/bandeja", true},  // name and path (Xfce, KDE)
        {":1.19@/org/ayatana/NotificationItem/bandeja", true}, // name@path (GNOME)
        {":1.19/", true},
        {":1.190", false}, // another connection whose name starts like ours
        {":1.190/org/ayatana/NotificationItem/bandeja", false},
        {":1.190@/org/ayatana/NotificationItem/bandeja", false},
        {":1.1", false},
        {":1.1@/org/ayatana/NotificationItem/bandeja", false},
        {"/org/ayatana/NotificationItem/bandeja", false}, // a path alone names no one
        {"@/org/ayatana/NotificationItem/bandeja", false},
        {"org.kde.StatusNotifierItem-4242-1", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(watcher_entry_is_ours(c.entry, ":1.19"), c.ours) << c.entry;
    EXPECT_FALSE(watcher_entry_is_ours("", ""));
    EXPECT_FALSE(watcher_entry_is_ours("/org/ayatana/NotificationItem/bandeja", ""));
}

struct Pixel {
    guchar r, g, b, a;
};
Pixel at(GdkPixbuf* p, int x, int y) {
    const int n = gdk_pixbuf_get_n_channels(p);
    const guchar* px = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * n;
    return {px[0], px[1], px[2], n == 4 ? px[3] : guchar(255)};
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

// The icon files installed for the desktop are made at build time from the same drawing: each
// is the window and tray icon of its size pixel for pixel, and every size is drawn whole (the
// ring's opening and the white ground reach the same places at any scale).
TEST(AppIcon, InstalledIconFilesAreTheSameDrawing) {
    const std::filesystem::path dir = VANTEL_ICON_DIR;
    const std::string file_name = std::string(VANTEL_APP_ID) + ".png";
    ASSERT_TRUE(std::filesystem::is_regular_file(dir / "scalable/apps" /
                                                 (std::string(VANTEL_APP_ID) + ".svg")));
    for (const int& size : kAppIconSizes) {
        SCOPED_TRACE(size);
        const auto png =
            dir / (std::to_string(size) + "x" + std::to_string(size)) / "apps" / file_name;
        GErrorPtr error;
        auto file = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(png.c_str(), out(error)));
        ASSERT_TRUE(file) << (error ? error->message : "");
        ASSERT_EQ(gdk_pixbuf_get_width(file.get()), size);
        ASSERT_EQ(gdk_pixbuf_get_height(file.get()), size);
        // The drawing scaled, not cropped or shifted: a white corner, ink on the ring's left
        // side and none in its opening on the right, on the row through the ring's centre.
        const auto scaled = [size](int v) { return v * size / 32; };
        const auto inked = [&](int from, int to) {
            bool any = false;
            for (int x = scaled(from); x < scaled(to); ++x)
                any |= at(file.get(), x, scaled(17)).r < 160;
            return any;
        };
        EXPECT_TRUE(white(at(file.get(), 0, 0)));
        EXPECT_TRUE(inked(0, 8));
        EXPECT_FALSE(inked(24, 32));
        // the program's own icon at this size (window and tray) is this file pixel for pixel
        const auto& icons = app_icons();
        const auto i = static_cast<std::size_t>(&size - std::begin(kAppIconSizes));
        ASSERT_EQ(icons.size(), std::size(kAppIconSizes));
        GdkPixbuf* icon = icons[i];
        ASSERT_EQ(gdk_pixbuf_get_width(icon), size);
        if (size == 32) {
            EXPECT_EQ(icon, app_icon());
        }
        int differing = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                Pixel a = at(icon, x, y), b = at(file.get(), x, y);
                differing += a.r != b.r || a.g != b.g || a.b != b.b || a.a != b.a;
            }
        EXPECT_EQ(differing, 0);
    }
}

} // namespace
} // namespace vantel::desktop
