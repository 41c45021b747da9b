// When the hang watch asks the web process for an answer (see PageViews). Every such probe
// wakes all three of WebKit's processes, so it is made only where it can tell something: soon
// after the host handed a page something it must act on, unless the page spoke since; every
// couple of seconds while a window is on screen; and otherwise rarely, as long as nothing was
// heard from the page. A message from a page shows its web process was answering then, so it
// counts as a probe. Pure timing, no clock of its own. UI thread only.
#pragma once

#include <chrono>
#include <optional>

namespace vantel::page_host {

class ProbePlan {
  public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;
    // A window on screen: its page is seen, and a frozen one shows at once.
    static constexpr std::chrono::milliseconds kShownInterval{2000};
    // No window on screen and nothing owed by the page: the last resort against a page that hung
    // on its own, between two answers.
    static constexpr std::chrono::milliseconds kHiddenInterval{30000};
    // After a page was handed an answer or an event: the time it has to say something before it
    // is probed. The long-poll's next wait follows its answer within milliseconds.
    static constexpr std::chrono::milliseconds kOwedGrace{1000};

    explicit ProbePlan(Time start) : alive_(start) {}

    // The host handed a page an answer or an event.
    void handed(Time now);
    // A message came from a page.
    void heard(Time now);
    // A probe was made (or could not be: no view to probe). Settles what the page owed.
    void probed(Time now);
    // When the next probe is due, with a window on screen or none.
    Time due(bool shown) const;

  private:
    Time alive_;               // the last probe or message from a page
    std::optional<Time> owed_; // the first thing handed since then
};

} // namespace vantel::page_host
