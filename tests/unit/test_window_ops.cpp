#include "desktop/window_ops.hpp"

#include <gtest/gtest.h>

namespace vantel::desktop {
namespace {

TEST(CentredOrigin, CentresTheFrameInTheWorkArea) {
    struct Case {
        Rect area;
        int width, height;
        Point expected;
    };
    const Case cases[] = {
        // Even margins.
        {{0, 0, 1280, 800}, 522, 681, {379, 59}},
        // Work area shifted by a panel at the top and on the left.
        {{64, 30, 1216, 770}, 520, 660, {412, 85}},
        // Odd margins: the half is truncated.
        {{0, 0, 1281, 801}, 520, 660, {380, 70}},
        // Second monitor to the right.
        {{1920, 0, 1024, 768}, 522, 681, {2171, 43}},
        // Frame larger than the work area: negative half rounds toward zero, not down.
        {{0, 0, 500, 600}, 521, 681, {-10, -40}},
        {{100, 100, 400, 400}, 401, 403, {100, 99}},
    };
    for (const auto& c : cases) {
        const Point p = centred_origin(c.area, c.width, c.height);
        EXPECT_EQ(p.x, c.expected.x) << c.area.x << "," << c.area.width << " w=" << c.width;
        EXPECT_EQ(p.y, c.expected.y) << c.area.y << "," << c.area.height << " h=" << c.height;
    }
}

TEST(MonitorHolding, PicksLargestOverlapElsePrimary) {
    const std::vector<Rect> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    struct Case {
        Rect frame;
        int primary;
        int expected;
    };
    const Case cases[] = {
        {{100, 100, 522, 681}, 1, 0},    // wholly on the first
        {{2000, 50, 522, 681}, 0, 1},    // wholly on the second
        {{1700, 0, 522, 681}, 0, 1},     // straddles: 302 px on the second beats 220 px
        {{1800, 0, 240, 681}, 1, 0},     // straddles: 120 px each way, first one kept
        {{-900, -900, 522, 681}, 1, 1},  // off every monitor: the primary
        {{3200, 0, 100, 100}, 0, 0},     // touching an edge is not overlapping
        {{5000, 5000, 522, 681}, 7, -1}, // primary index out of range: none
    };
    for (const auto& c : cases)
        EXPECT_EQ(monitor_holding(c.frame, two, c.primary), c.expected)
            << c.frame.x << "," << c.frame.y << " primary " << c.primary;
    EXPECT_EQ(monitor_holding({0, 0, 10, 10}, {}, 0), -1);
}

TEST(FrameExtentsKnown, NeedsAllFourBordersNotAllZero) {
    struct Case {
        std::vector<long> extents;
        bool known;
    };
    const Case cases[] = {
        {{1, 1, 24, 1}, true},     // a normal frame
        {{0, 0, 24, 0}, true},     // a title bar and no side borders
        {{0, 0, 0, 4}, true},      // only the last border set: still framed
        {{0, 0, 0, 0}, false},     // what openbox leaves on a window it has let go
        {{1}, false},              // one value is not the four borders
        {{1, 1, 24}, false},       // nor are three
        {{}, false},               // no property
        {{1, 1, 24, 1, 5}, false}, // not the property we asked for
    };
    for (const auto& c : cases) {
        std::string shown;
        for (long v : c.extents)
            shown += std::to_string(v) + " ";
        EXPECT_EQ(frame_extents_known(c.extents), c.known) << "[" << shown << "]";
    }
}

} // namespace
} // namespace vantel::desktop
