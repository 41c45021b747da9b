#include "desktop/overlays/pulse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace vantel::desktop::pulse;

// The ring at a few moments of the cycle: the dot's 8 px at the start, the CSS `ease` curve's
// growth and fade (cubic-bezier(.25, .1, .25, 1): 0.8024 halfway), gone once under 5 %.
TEST(Pulse, RingAtMomentsOfTheCycle) {
    struct Case {
        std::int64_t ms;
        double progress; // of the growth and fade; < 0: nothing drawn
    };
    const Case cases[] = {
        {0, 0.0},   {140, ease(0.1)}, {700, 0.8024},  {910, ease(0.65)}, {1400, -1},
        {1999, -1}, {2000, 0.0},      {2700, 0.8024}, {-1300, 0.8024}, // 1969: the same phase of
                                                                       // the cycle
    };
    for (const auto& c : cases) {
        const auto ring = ring_at(c.ms);
        if (c.progress < 0) {
            EXPECT_FALSE(ring) << c.ms;
            continue;
        }
        ASSERT_TRUE(ring) << c.ms;
        EXPECT_NEAR(ring->radius, 4 + 7 * c.progress, 0.01) << c.ms;
        EXPECT_NEAR(ring->alpha, 1 - c.progress, 0.005) << c.ms;
    }
    EXPECT_NEAR(ease(0.25), 0.4094, 0.001);
    EXPECT_NEAR(ease(0.75), 0.9604, 0.001);
    EXPECT_EQ(ease(-1), 0);
    EXPECT_EQ(ease(std::nan("")), 0);
    EXPECT_EQ(ease(2), 1);
}

// Following the steps over two cycles: 11 to 13 a cycle, at most 15 a second, each a visible
// change of the ring, the last one clearing it within the growth; the same steps every cycle.
TEST(Pulse, StepsOverTwoCycles) {
    std::vector<std::int64_t> steps;
    // from a first visible step on
    const auto start = 10 * kCycleMs + static_cast<std::int64_t>(std::ceil(moment_of(kChange)));
    std::int64_t t = start;
    while (t < start + 2 * kCycleMs) {
        steps.push_back(t);
        const auto wait = next_step_after(t);
        ASSERT_GE(wait, kStepMs) << t;
        ASSERT_LE(wait, kCycleMs) << t;
        t += wait;
    }
    std::vector<std::int64_t> first;
    std::vector<std::int64_t> second;
    for (auto s : steps)
        (s < start + kCycleMs ? first : second).push_back(s - (s / kCycleMs) * kCycleMs);
    EXPECT_EQ(first, second);
    ASSERT_GE(first.size(), 11u);
    ASSERT_LE(first.size(), 13u);
    EXPECT_FALSE(ring_at(first.back())) << "the last step clears it";
    EXPECT_LT(first.back(), kGrowMs);
    for (std::size_t i = 1; i + 1 < first.size(); ++i) {
        const auto a = ring_at(first[i - 1]);
        const auto b = ring_at(first[i]);
        ASSERT_TRUE(a && b) << first[i];
        EXPECT_GE(a->alpha - b->alpha, kFaint)
            << "a step that changes nothing visible at " << first[i];
    }
}
