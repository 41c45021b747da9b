/*
 * Plays scripted events into a ProbePlan and checks at which times it asks for a probe. Time is
 * only numbers here: each test picks a start instant and adds offsets to it, so no test waits. The
 * helper probes() weighs the plan's due time against the next event, feeds the handed, heard and
 * probed calls back in time order, and returns the probe times that the cases compare.
 */
#include "page_host/recovery_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using vantel::page_host::ProbePlan;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

namespace {

enum class Kind { Handed, Heard };

struct Event {
    ms at; // since the start
    Kind kind;
};

// Runs the plan as the hang watch's timer does, from the start to `until`: a probe whenever one
// is due before the next event. Returns the probes' times.
std::vector<ms> probes(const std::vector<Event>& events, bool shown, ms until) {
    const auto t0 = ProbePlan::Clock::time_point{} + 1h;
    ProbePlan plan(t0);
    std::vector<ms> made;
    auto next = events.begin();
    // Each turn uses up one event or makes one probe, so a plan whose due time stopped advancing
    // would loop here for good; the bound turns that into a test failure.
    for (int guard = 0; guard < 10000; ++guard) {
        const ms due = std::chrono::duration_cast<ms>(plan.due(shown) - t0);
        // The due time is asked again after each event, since an event can move it either way:
        // with a quiet probe due at 30 s, an answer handed over at 10 s brings it to 11 s, and a
        // message heard 5 ms later puts it off to about 40 s. The comparison is strict, so a probe
        // due at the very time of an event goes first.
        if (next != events.end() && next->at < due) {
            if (next->kind == Kind::Handed)
                plan.handed(t0 + next->at);
            else
                plan.heard(t0 + next->at);
            ++next;
            continue;
        }
        if (due > until) return made;
        made.push_back(due);
        plan.probed(t0 + due);
    }
    ADD_FAILURE() << "the plan never got past " << until.count() << " ms";
    return made;
}

// A hidden screen's usual minute and more: the service answers the held wait every 25 s and the
// page sends the next one 5 ms later; the heartbeat's answer (every 60 s) asks for nothing back.
std::vector<Event> hidden_routine() {
    std::vector<Event> e;
    for (ms t = 25s; t <= 150s; t += 25s) {
        e.push_back({t, Kind::Handed});
        e.push_back({t + 5ms, Kind::Heard});
    }
    for (ms t : {60s, 120s})
        e.push_back({t, Kind::Handed});
    // The heartbeat's entries were appended after the 150 s ones, and probes() takes events from
    // front to back.
    std::sort(e.begin(), e.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    return e;
}

TEST(ProbePlan, ProbesWhereAHangWouldOtherwiseGoUnseen) {
    struct Case {
        const char* name;
        bool shown;
        std::vector<Event> events;
        ms until;
        std::vector<ms> expected;
    };
    const std::vector<Case> cases = {
        {"hidden and quiet: rarely", false, {}, 95s, {30s, 60s, 90s}},
        {"a window on screen: every 2 s", true, {}, 9s, {2s, 4s, 6s, 8s}},
        {"an answer the page does not take up: 1 s after it",
         false,
         {{10s, Kind::Handed}},
         45s,
         {11s, 41s}},
        {"a burst of answers: one probe, after the first",
         false,
         {{10s, Kind::Handed}, {10200ms, Kind::Handed}, {10500ms, Kind::Handed}},
         20s,
         {11s}},
        {"an answer taken up at once: nothing to ask",
         false,
         {{10s, Kind::Handed}, {10005ms, Kind::Heard}},
         39s,
         {}},
        {"a message before the answer does not take it up",
         false,
         {{10400ms, Kind::Heard}, {10500ms, Kind::Handed}},
         12s,
         {11500ms}},
        {"the page's messages put the quiet probe off",
         false,
         {{20s, Kind::Heard}, {45s, Kind::Heard}},
         80s,
         {75s}},
        {"the hidden routine: only the heartbeat's answers",
         false,
         hidden_routine(),
         150s,
         {61s, 121s}},
        {"a window on screen with the page talking: from its last message",
         true,
         {{1s, Kind::Heard}, {2500ms, Kind::Heard}},
         7s,
         {4500ms, 6500ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probes(c.events, c.shown, c.until), c.expected);
    }
}

// The plan is asked twice with nothing fed in between: whether a window is shown counts at the
// moment of asking, so the wait after the probe at 5 s is 30 s or 2 s from the same state.
TEST(ProbePlan, AWindowShownBringsTheNextProbeForward) {
    const auto t0 = ProbePlan::Clock::time_point{} + 1h;
    ProbePlan plan(t0);
    plan.probed(t0 + 5s);
    EXPECT_EQ(plan.due(false), t0 + 35s);
    EXPECT_EQ(plan.due(true), t0 + 7s);
}

} // namespace
