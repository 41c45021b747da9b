#include "page_host/probe_plan.hpp"

#include <algorithm>

namespace vantel::page_host {

void ProbePlan::handed(Time now) {
    if (!owed_) owed_ = now;
}

void ProbePlan::heard(Time now) {
    alive_ = std::max(alive_, now);
    // What was handed before this message is taken as received; a later one is still owed.
    if (owed_ && *owed_ <= now) owed_.reset();
}

void ProbePlan::probed(Time now) {
    alive_ = std::max(alive_, now);
    owed_.reset();
}

ProbePlan::Time ProbePlan::due(bool shown) const {
    const Time periodic = alive_ + (shown ? kShownInterval : kHiddenInterval);
    return owed_ ? std::min(periodic, *owed_ + kOwedGrace) : periodic;
}

} // namespace vantel::page_host
