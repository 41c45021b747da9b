// How long to wait before bringing back something that died (a page's web process, the screen
// process). The first deaths in a minute are answered at once; something that keeps dying is
// brought back with a growing delay instead of in a loop.
#pragma once

#include <chrono>
#include <deque>

namespace vantel {

class Backoff {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr int kFreeDeaths = 3; // deaths within kWindow answered at once
    static constexpr std::chrono::milliseconds kFirstDelay{2000};
    static constexpr std::chrono::milliseconds kMaxDelay{60000};

    // Records a death at `now` and gives the delay before bringing it back.
    std::chrono::milliseconds on_death(Clock::time_point now);

  private:
    std::deque<Clock::time_point> deaths_; // within the last kWindow
    int level_ = 0;                        // doublings of kFirstDelay in force
};

} // namespace vantel
