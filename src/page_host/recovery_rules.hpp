// The rules by which the web views are judged stuck or dead, in one place: the hang limit and
// when the hang watch probes (ProbePlan), the page-load limit (LoadWatch), and how long a web
// process's end waits for a stop signal before it counts as a crash. Each is a constant or a
// small pure type, so that its times can be tested without a web view. PageViews (page_view.*)
// applies them and page_recovery.* carries out what follows.
#pragma once

#include <chrono>
#include <optional>

namespace vantel::page_host {

// A web process that WebKit finds unresponsive for this long is ended, and its pages are
// loaded again like after a crash. Long enough for a page busy with one large answer (a
// 10 000-request list takes well under a second), short enough that a code asked during a
// hang still shows within half a minute: its answer is probed within ProbePlan::kOwedGrace,
// WebKit gives up on the probe after its own 3 s, so the process is ended about 14 s after
// the answer came.
inline constexpr std::chrono::seconds kHangLimit{10};

// A page asked to load that has not finished loading after this long: a supervised screen
// ends, so that its parent starts it afresh; one that runs alone loads the page again, its
// web process ended first. Our pages are local files that load in a second or two. What is
// left for this limit is a web process that WebKit ends without a word to us (for reasons
// it does not report, like the one `load` avoids), after which it loads nothing more for a
// hidden view.
inline constexpr std::chrono::milliseconds kLoadLimit{20'000};

// How long a web process's end waits for a stop signal before it is taken for a crash. A
// stop sent to the whole process group ends the web process too; the program's own signal
// may be taken by another of its threads, whose handler can run after the loop has heard of
// the web process's end (seen on a loaded machine). A real crash is reloaded this much later.
inline constexpr std::chrono::milliseconds kStopSignalGrace{100};

// When the hang watch asks the web process for an answer (see PageViews). Every such probe
// wakes all three of WebKit's processes, so it is made only where it can tell something: soon
// after the host handed a page something it must act on, unless the page spoke since; every
// couple of seconds while a window is on screen; and otherwise rarely, as long as nothing was
// heard from the page. A message from a page shows its web process was answering then, so it
// counts as a probe. Pure timing, no clock of its own. UI thread only.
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
