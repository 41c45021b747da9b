// The status dot's pulse as the program draws it over the main view: a disc of the dot's colour
// that grows from the dot's 8 px to 22 px (CSS pixels) while it fades out, with CSS's `ease`
// curve, over the first 70 % of every 2 s of the wall clock. The same ring and the same steps as
// the page's own (page/app.js, "The status dot's pulse"), which it draws only where the program
// cannot. Pure arithmetic: the widget that draws it is PulseRing.
#pragma once

#include <cstdint>
#include <optional>

namespace vantel::desktop::pulse {

constexpr std::int64_t kCycleMs = 2000;
constexpr double kGrowMs = 0.7 * kCycleMs; // growing and fading; then nothing until the next cycle
constexpr double kDotRadius = 4;           // CSS px: the dot itself, where the ring starts
constexpr double kRingRadius = 11;         // CSS px: 7 px beyond the dot, where it ends
constexpr std::int64_t kStepMs = 67;       // at most about 15 steps a second
constexpr double kFaint = 0.05;            // an opacity too faint to be seen: cleared
constexpr double kChange = 0.06;           // a visible change: 0.4 px of radius, 6 % of opacity

// CSS's `ease`, cubic-bezier(.25, .1, .25, 1), at x in 0..1 (clamped).
double ease(double x);

// The moment of the cycle (ms) at which the ring has grown and faded `progress` (0..1) of the way.
double moment_of(double progress);

// Where in the cycle a wall-clock time in ms falls: 0..kCycleMs-1, before 1970 too.
std::int64_t phase(std::int64_t wall_ms);

struct Ring {
    double radius; // CSS px
    double alpha;  // 0..1
};

// The ring `ms` into the cycle, or nullopt once it has faded under kFaint (nothing drawn).
std::optional<Ring> ring_at(std::int64_t ms);

// How long after a step `ms` into the cycle the next one is due: once the ring has changed by
// kChange of its growth and fade, never sooner than kStepMs; once it is cleared, when it has
// grown visibly out of the dot in the next cycle.
std::int64_t next_step_after(std::int64_t ms);

} // namespace vantel::desktop::pulse
