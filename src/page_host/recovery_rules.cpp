/*
 * Computes when the web process is next probed and when a page load counts as stuck. Both timers
 * work only on the times their caller passes in. After a tick returns true, the caller either
 * calls fired and keeps ticking, or gives the load up. The CPU total is read afresh from /proc on
 * each call, so work shows only as the difference between two totals.
 */
#include "page_host/recovery_rules.hpp"

#include "base/glib_ptr.hpp"

#include <algorithm>
#include <glib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <string_view>

namespace vantel::page_host {

void ProbePlan::handed(Time now) {
    // The earliest unanswered handing keeps its time, so a stream of events cannot keep postponing
    // the probe: handed at 0 and 900 ms, it stays due by 1000 ms.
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

LoadWatch::LoadWatch(std::chrono::milliseconds limit, Clock::time_point now)
    : limit_(limit), last_(now) {}

bool LoadWatch::tick(Clock::time_point now, bool progress) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_);
    last_ = now;
    if (progress || since > kTick + kLate) {
        still_ = std::chrono::milliseconds{0};
        return false;
    }
    still_ += since;
    return still_ >= limit_;
}

void LoadWatch::fired() {
    ++firings_;
    // From 20 s, two firings give 40 s, then 80 s.
    limit_ *= 2;
    still_ = std::chrono::milliseconds{0};
}

unsigned long long children_cpu_ticks() {
    const pid_t self = getpid();
    unsigned long long total = 0;
    GDirPtr proc(g_dir_open("/proc", 0, nullptr));
    if (!proc) return 0;
    while (const char* name = g_dir_read_name(proc.get())) {
        if (!g_ascii_isdigit(name[0])) continue;
        GCharPtr path(g_build_filename("/proc", name, "stat", nullptr));
        gchar* text = nullptr;
        gsize length = 0;
        if (!g_file_get_contents(path.get(), &text, &length, nullptr)) continue;
        const GCharPtr owned(text);
        // After the name in parentheses: state, ppid, then nine fields, then utime and stime.
        const std::string_view stat(text, length);
        // The last parenthesis is sought because a process name may itself contain spaces or
        // parentheses.
        const auto close_paren = stat.rfind(')');
        if (close_paren == std::string_view::npos) continue;
        std::istringstream fields{std::string(stat.substr(close_paren + 1))};
        std::string state;
        long ppid = 0;
        fields >> state >> ppid;
        if (!fields || ppid != self) continue;
        std::string skip;
        for (int i = 0; i < 9; ++i)
            fields >> skip;
        unsigned long long utime = 0, stime = 0;
        // An exited child drops out of the sum, so the total can fall between calls.
        if (fields >> utime >> stime) total += utime + stime;
    }
    return total;
}

} // namespace vantel::page_host
