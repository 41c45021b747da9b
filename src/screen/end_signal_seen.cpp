#include "screen/end_signal_seen.hpp"

#include <atomic>
#include <csignal>

namespace vantel::end_signal_seen {

namespace {

constexpr int kMaxSignal = 65;
std::atomic<bool> g_received{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read and written in a signal handler");
// The handlers found when ours went in, one per signal number. Written before ours is installed
// and never after, so the handler only reads them.
struct sigaction g_previous[kMaxSignal];

void on_signal(int signum, siginfo_t* info, void* context) {
    g_received.store(true, std::memory_order_relaxed);
    if (signum <= 0 || signum >= kMaxSignal) return;
    const struct sigaction& previous = g_previous[signum];
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) previous.sa_sigaction(signum, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signum);
    }
}

} // namespace

void note_after_glib(std::span<const int> signals) {
    for (const int signum : signals) {
        if (signum <= 0 || signum >= kMaxSignal) continue;
        if (sigaction(signum, nullptr, &g_previous[signum]) != 0) continue;
        const struct sigaction& previous = g_previous[signum];
        // Only a handler is chained: a default action or an ignored signal is left as it is.
        if (!(previous.sa_flags & SA_SIGINFO) &&
            (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN))
            continue;
        struct sigaction ours = {};
        ours.sa_sigaction = &on_signal;
        ours.sa_mask = g_previous[signum].sa_mask;
        ours.sa_flags = (g_previous[signum].sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
        sigaction(signum, &ours, nullptr);
    }
}

bool received() {
    return g_received.load(std::memory_order_relaxed);
}

} // namespace vantel::end_signal_seen
