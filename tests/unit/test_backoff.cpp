/*
 * Feeds series of process deaths at chosen times to the back-off and compares the delay it gives
 * before each reload. Times are passed in, so nothing waits.
 */
#include "base/backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

using vantel::Backoff;
using namespace std::chrono_literals;

namespace {

// The two lists run in parallel: one delay for each death.
struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> deaths_at; // since the first one
    std::vector<std::chrono::milliseconds> delays;    // before each reload
};

TEST(Backoff, AtOnceUntilAProcessKeepsDying) {
    // In the quiet case the death at 70s comes 67s after the last, so the delay returns to zero.
    // In the capped one 32s would double to 64s and is held at 60s.
    const std::vector<Case> cases = {
        {"one death", {0ms}, {0ms}},
        {"three in a minute", {0ms, 1s, 2s}, {0ms, 0ms, 0ms}},
        {"a fourth in the minute backs off, doubling",
         {0ms, 1s, 2s, 3s, 6s, 11s},
         {0ms, 0ms, 0ms, 2s, 4s, 8s}},
        {"deaths a minute apart never back off",
         {0ms, 61s, 122s, 183s, 244s},
         {0ms, 0ms, 0ms, 0ms, 0ms}},
        {"a quiet minute forgives", {0ms, 1s, 2s, 3s, 70s}, {0ms, 0ms, 0ms, 2s, 0ms}},
        {"the delay is capped",
         {0ms, 1s, 2s, 3s, 4s, 5s, 6s, 7s, 8s, 9s, 10s},
         {0ms, 0ms, 0ms, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Backoff backoff;
        const auto t0 = Backoff::Clock::time_point{} + 1h;
        std::vector<std::chrono::milliseconds> got;
        for (auto at : c.deaths_at)
            got.push_back(backoff.on_death(t0 + at));
        EXPECT_EQ(got, c.delays);
    }
}

} // namespace
