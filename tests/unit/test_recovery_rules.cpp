#include "page_host/recovery_rules.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;
using vantel::page_host::LoadWatch;

namespace {

// The page-load limit, one tick at a time: each row the time since the load began, whether the
// load showed progress since the last tick, and whether the limit fires.
TEST(LoadWatch, FiresOnlyAfterTheLimitWithNoProgressInTimeThisProcessRan) {
    struct Tick {
        std::chrono::milliseconds at;
        bool progress;
        bool fires;
    };
    struct Case {
        const char* name;
        std::vector<Tick> ticks;
    };
    std::vector<Tick> still;
    for (int s = 1; s <= 20; ++s)
        still.push_back({s * 1000ms, false, s == 20});
    std::vector<Tick> slow; // a starved start: some progress every few seconds for 80 s
    for (int s = 1; s <= 80; ++s)
        slow.push_back({s * 1000ms, s % 7 == 0, false});
    std::vector<Tick> resumed; // 70 s with the tree stopped after 5 s of nothing
    for (int s = 1; s <= 5; ++s)
        resumed.push_back({s * 1000ms, false, false});
    resumed.push_back({75s, false, false});
    for (int s = 76; s <= 95; ++s)
        resumed.push_back({s * 1000ms, false, s == 95});
    std::vector<Tick> late_progress; // progress half a second before the limit
    for (int s = 1; s <= 19; ++s)
        late_progress.push_back({s * 1000ms, false, false});
    late_progress.push_back({19500ms, true, false});
    for (int s = 20; s <= 39; ++s)
        late_progress.push_back({s * 1000ms + 500ms, false, s == 39});
    const std::vector<Case> cases = {
        {"no progress at all: fires at the limit", still},
        {"slow but steady progress never fires", slow},
        {"a stopped and resumed tree starts a fresh period", resumed},
        {"ticks a little late still count",
         {{2500ms, false, false},
          {5000ms, false, false},
          {7500ms, false, false},
          {10s, false, false},
          {12500ms, false, false},
          {15s, false, false},
          {17500ms, false, false},
          {20s, false, true}}},
        {"progress just before the limit starts the count again", late_progress},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = LoadWatch::Clock::time_point{} + 1h;
        LoadWatch watch(20s, t0);
        for (const auto& t : c.ticks) {
            SCOPED_TRACE(t.at.count());
            EXPECT_EQ(watch.tick(t0 + t.at, t.progress), t.fires) << watch.limit().count();
        }
    }
}

TEST(LoadWatch, AFiringWaitedOutDoublesTheLimit) {
    const auto t0 = LoadWatch::Clock::time_point{} + 1h;
    LoadWatch watch(20s, t0);
    auto at = t0;
    const auto ticks_until_firing = [&] {
        int n = 0;
        do {
            at += 1s;
            ++n;
        } while (!watch.tick(at, false) && n < 1000);
        return n;
    };
    EXPECT_EQ(ticks_until_firing(), 20);
    watch.fired();
    EXPECT_EQ(ticks_until_firing(), 40);
    watch.fired();
    EXPECT_EQ(ticks_until_firing(), 80);
    EXPECT_EQ(watch.firings(), 2);
}

} // namespace
