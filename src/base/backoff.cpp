/*
 * Answers each death with a delay that doubles while deaths keep crowding into the window.
 */
#include "base/backoff.hpp"

#include <algorithm>

namespace vantel {

std::chrono::milliseconds Backoff::on_death(Clock::time_point now) {
    while (!deaths_.empty() && now - deaths_.front() >= kWindow)
        deaths_.pop_front();
    deaths_.push_back(now);
    if (static_cast<int>(deaths_.size()) <= kFreeDeaths) {
        level_ = 0;
        return std::chrono::milliseconds(0);
    }
    // Successive levels give 2, 4, 8, 16, 32 and then 60 s; the capped shift cannot overflow.
    const std::chrono::milliseconds delay =
        std::min<std::chrono::milliseconds>(kFirstDelay * (1L << std::min(level_, 16)), kMaxDelay);
    ++level_;
    return delay;
}

} // namespace vantel
