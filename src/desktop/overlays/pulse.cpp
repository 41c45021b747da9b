/*
 * Derives the ring from the wall clock alone and keeps no state: phase folds the time into a
 * cycle, ease turns it into progress, and radius and opacity follow. To space the redraws,
 * next_step_after runs the curve backwards through moment_of.
 */
#include "desktop/overlays/pulse.hpp"

#include <algorithm>
#include <cmath>

namespace vantel::desktop::pulse {
namespace {

double bezier(double p1, double p2, double u) {
    return 3 * p1 * u * (1 - u) * (1 - u) + 3 * p2 * u * u * (1 - u) + u * u * u;
}

double progress_at(std::int64_t ms) {
    return ms < kGrowMs ? ease(static_cast<double>(ms) / kGrowMs) : 1.0;
}

} // namespace

double ease(double x) {
    if (!(x > 0)) return 0; // NaN too
    if (x >= 1) return 1;
    // the curve's parameter where its x is `x` (x(u) rises monotonically), then its y there
    double low = 0;
    double high = 1;
    // Thirty halvings leave an interval of about one billionth.
    for (int i = 0; i < 30; ++i) {
        const double u = (low + high) / 2;
        (bezier(0.25, 0.25, u) < x ? low : high) = u;
    }
    return bezier(0.1, 1, (low + high) / 2);
}

double moment_of(double progress) {
    double low = 0;
    double high = kGrowMs;
    for (int i = 0; i < 20; ++i) {
        const double t = (low + high) / 2;
        (ease(t / kGrowMs) < progress ? low : high) = t;
    }
    // The upper bound, so that the change has been reached; a progress above 1 gives kGrowMs.
    return high;
}

std::int64_t phase(std::int64_t wall_ms) {
    // The remainder of a negative time is negative: -500 becomes 1500.
    return ((wall_ms % kCycleMs) + kCycleMs) % kCycleMs;
}

std::optional<Ring> ring_at(std::int64_t ms) {
    const double p = progress_at(phase(ms));
    if (1 - p < kFaint) return std::nullopt;
    return Ring{kDotRadius + (kRingRadius - kDotRadius) * p, 1 - p};
}

std::int64_t next_step_after(std::int64_t ms) {
    const std::int64_t t = phase(ms);
    const double p = progress_at(t);
    const auto first_visible =
        std::max<std::int64_t>(kStepMs, static_cast<std::int64_t>(std::ceil(moment_of(kChange))));
    // At 1500 ms, 500 remain and first_visible adds about 105.
    if (1 - p < kFaint) return kCycleMs - t + first_visible;
    const auto next = static_cast<std::int64_t>(std::ceil(moment_of(p + kChange) - t));
    return std::max(kStepMs, next);
}

} // namespace vantel::desktop::pulse
