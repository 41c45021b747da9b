#include "desktop/network_watch.hpp"

#include "base/glib_ptr.hpp"
#include "base/log.hpp"
#include "base/signal.hpp"

#include <gio/gio.h>

#include <utility>

namespace vantel::desktop {

struct NetworkWatch::State {
    Listener listener;
    GRef<GNetworkMonitor> monitor;
    GRef<GSocketConnectable> service; // may be empty: then the monitor's word alone counts
    std::optional<bool> told;
    SourceId settle;              // the judgement of a burst of changes, pending
    SourceId hold;                // a loss seen, to be asked again once it has lasted kLossHold
    GRef<GCancellable> asking;    // the question about the service's address in flight
    bool asking_confirms = false; // that question is the one that confirms a held loss
    bool rejudge = false;         // the network changed while that question was in flight
    SignalConnection changed;
    std::weak_ptr<State> self; // for the timers and questions, which may outlive the watch
};

namespace {

using StateRef = std::shared_ptr<NetworkWatch::State>;

void tell(NetworkWatch::State& s, bool available) {
    s.hold.reset();
    if (s.told == available) return;
    const bool first = !s.told.has_value();
    s.told = available;
    if (!first || !available)
        log::record(log::Level::Note, "network",
                    available ? "the network is back: the service's address can be reached"
                              : "the network is gone: the service's address cannot be reached",
                    {{"VANTEL_NETWORK_AVAILABLE", available ? "1" : "0"}});
    if (s.listener) s.listener(available);
}

struct Question {
    std::weak_ptr<NetworkWatch::State> state;
    bool confirm_loss; // a loss seen once already, held kLossHold and asked again
};

void judge(const StateRef& s, bool confirm_loss);

// A timer whose callback gets the state, if it is still there.
SourceId state_timer(const StateRef& s, std::chrono::milliseconds delay, GSourceFunc callback) {
    return SourceId(g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), callback,
        new std::weak_ptr<NetworkWatch::State>(s),
        [](gpointer p) { delete static_cast<std::weak_ptr<NetworkWatch::State>*>(p); }));
}

gboolean on_loss_held(gpointer data) {
    auto* weak = static_cast<std::weak_ptr<NetworkWatch::State>*>(data);
    if (auto s = weak->lock()) {
        (void)s->hold.release();
        judge(s, true);
    }
    return G_SOURCE_REMOVE;
}

void verdict(const StateRef& s, bool available, bool confirm_loss) {
    if (available || confirm_loss || !s->told || !*s->told) {
        tell(*s, available);
        return;
    }
    // Available until now: tell the loss only if it lasts, counted from when it was first
    // seen (later changes, which come every second or so while IPv6 settles, do not put it
    // off).
    if (!s->hold) s->hold = state_timer(s, NetworkWatch::kLossHold, on_loss_held);
}

void on_can_reach(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Question> q(static_cast<Question*>(data));
    GErrorPtr err;
    const bool reachable =
        g_network_monitor_can_reach_finish(G_NETWORK_MONITOR(source), result, out(err));
    if (err && g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto s = q->state.lock();
    if (!s) return;
    const bool confirms = q->confirm_loss || s->asking_confirms;
    const bool again = std::exchange(s->rejudge, false);
    s->asking.reset();
    s->asking_confirms = false;
    verdict(s, reachable, confirms);
    // Changes that came meanwhile are judged now. The question in flight was not cancelled for
    // them: a slow lookup cut short every second would never answer, and a loss never be told.
    if (again) judge(s, false);
}

// The machine has a default route, or at least a route to the service's address (a service on
// the same network or the same machine counts, whatever the rest of the world does).
void judge(const StateRef& s, bool confirm_loss) {
    if (g_network_monitor_get_network_available(s->monitor.get()) || !s->service) {
        // The monitor's word is enough: any question in flight is answered by it.
        confirm_loss = confirm_loss || (s->asking && s->asking_confirms);
        if (s->asking) g_cancellable_cancel(s->asking.get());
        s->asking.reset();
        s->asking_confirms = false;
        s->rejudge = false;
        verdict(s, g_network_monitor_get_network_available(s->monitor.get()), confirm_loss);
        return;
    }
    if (s->asking) {
        // A question is in flight: it is let answer, and the network judged again then.
        s->asking_confirms = s->asking_confirms || confirm_loss;
        s->rejudge = true;
        return;
    }
    s->asking = GRef<GCancellable>::adopt(g_cancellable_new());
    s->asking_confirms = confirm_loss;
    g_network_monitor_can_reach_async(s->monitor.get(), s->service.get(), s->asking.get(),
                                      on_can_reach, new Question{s, confirm_loss});
}

gboolean on_settled(gpointer data) {
    auto* weak = static_cast<std::weak_ptr<NetworkWatch::State>*>(data);
    if (auto s = weak->lock()) {
        (void)s->settle.release();
        judge(s, false);
    }
    return G_SOURCE_REMOVE;
}

void on_network_changed(GNetworkMonitor*, gboolean, NetworkWatch::State* s) {
    // Judged kSettle after the first change of a burst, which covers the rest of it; a stream
    // of changes cannot put the judgement off.
    if (auto state = s->self.lock(); state && !s->settle)
        s->settle = state_timer(state, NetworkWatch::kSettle, on_settled);
}

} // namespace

NetworkWatch::NetworkWatch(const std::string& service_origin, Listener listener,
                           GNetworkMonitor* monitor)
    : state_(std::make_shared<State>()) {
    state_->self = state_;
    state_->listener = std::move(listener);
    state_->monitor =
        GRef<GNetworkMonitor>::share(monitor ? monitor : g_network_monitor_get_default());
    GErrorPtr err;
    state_->service = GRef<GSocketConnectable>::adopt(
        g_network_address_parse_uri(service_origin.c_str(), 443, out(err)));
    if (!state_->service)
        log::record(log::Level::Warning, "network",
                    "the service's address does not parse; the network is judged as a whole: " +
                        std::string(err ? err->message : "no reason given"));
    state_->changed =
        connect(state_->monitor.get(), "network-changed", on_network_changed, state_.get());
    judge(state_, true);
}

NetworkWatch::~NetworkWatch() {
    state_->changed.disconnect();
    state_->settle.reset();
    state_->hold.reset();
    if (state_->asking) g_cancellable_cancel(state_->asking.get());
}

std::optional<bool> NetworkWatch::available() const {
    return state_->told;
}

} // namespace vantel::desktop
