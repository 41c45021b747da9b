// The rules by which the web views are judged stuck: each a small pure type, so that its
// times can be tested without a web view. PageViews (page_view.*) applies them and
// page_recovery.* carries out what follows.
#pragma once

#include <chrono>

namespace vantel::page_host {

// The page-load limit: a load that has shown no progress for `limit` is taken for a stuck one.
// Only time in which this process ran counts (a tick that comes much later than asked, after a
// stopped tree or a suspend, starts a fresh period), and any progress (a load event, the page's
// estimated progress, the web processes working) starts the count again: a start held to a few
// percent of one core loads slowly but steadily and is not ended for it.
class LoadWatch {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kTick{1000}; // how often the watch looks
    static constexpr std::chrono::milliseconds kLate{2000}; // a tick later than this: not counted

    // Web processes that use this much CPU time (clock ticks) between two looks are at work.
    static constexpr unsigned long long kWorkingTicks = 4;
    // Firings a supervised screen waits out, each with the limit doubled, before it ends.
    static constexpr int kPatientFirings = 2;

    LoadWatch(std::chrono::milliseconds limit, Clock::time_point now);
    // At a tick, with whether the load showed progress since the last one: true when the limit
    // is reached.
    bool tick(Clock::time_point now, bool progress);
    // After a firing that is waited out: the count starts again with the limit doubled.
    void fired();
    int firings() const { return firings_; }
    std::chrono::milliseconds still() const { return still_; } // counted time with no progress
    std::chrono::milliseconds limit() const { return limit_; }

  private:
    std::chrono::milliseconds limit_;
    Clock::time_point last_;
    std::chrono::milliseconds still_{0};
    int firings_ = 0;
};

// The CPU time the web processes (this process's children) have used, in clock ticks: a web
// process that works is progress, however slow.
unsigned long long children_cpu_ticks();

} // namespace vantel::page_host
