// NetworkWatch against a network monitor the test drives: what the pages are told, and when.
#include "base/glib_ptr.hpp"
#include "desktop/network_watch.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

using vantel::GRef;
using vantel::desktop::NetworkWatch;
using namespace std::chrono_literals;

// A GNetworkMonitor whose answers the test sets: whether there is a default route, and whether
// the service's address can be reached.
struct FakeMonitor {
    GObject parent;
    gboolean available;
    gboolean reachable;
};
struct FakeMonitorClass {
    GObjectClass parent;
};

namespace {

enum { kPropAvailable = 1, kPropMetered, kPropConnectivity };

gboolean fake_can_reach(GNetworkMonitor* m, GSocketConnectable*, GCancellable*, GError** error) {
    if (reinterpret_cast<FakeMonitor*>(m)->reachable) return TRUE;
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, "Host unreachable");
    return FALSE;
}

void fake_can_reach_async(GNetworkMonitor* m, GSocketConnectable* c, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(m, cancellable, callback, data);
    GError* error = nullptr;
    if (fake_can_reach(m, c, cancellable, &error))
        g_task_return_boolean(task, TRUE);
    else
        g_task_return_error(task, error);
    g_object_unref(task);
}

gboolean fake_can_reach_finish(GNetworkMonitor*, GAsyncResult* result, GError** error) {
    return g_task_propagate_boolean(G_TASK(result), error);
}

gboolean fake_init(GInitable*, GCancellable*, GError**) {
    return TRUE;
}

void fake_initable_init(GInitableIface* iface) {
    iface->init = fake_init;
}

void fake_iface_init(GNetworkMonitorInterface* iface) {
    iface->can_reach = fake_can_reach;
    iface->can_reach_async = fake_can_reach_async;
    iface->can_reach_finish = fake_can_reach_finish;
}

} // namespace

G_DEFINE_TYPE_WITH_CODE(FakeMonitor, fake_monitor, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_INITABLE, fake_initable_init)
                            G_IMPLEMENT_INTERFACE(G_TYPE_NETWORK_MONITOR, fake_iface_init))

static void fake_monitor_get_property(GObject* o, guint id, GValue* value, GParamSpec*) {
    auto* m = reinterpret_cast<FakeMonitor*>(o);
    if (id == kPropAvailable) g_value_set_boolean(value, m->available);
    if (id == kPropMetered) g_value_set_boolean(value, FALSE);
    if (id == kPropConnectivity)
        g_value_set_enum(value,
                         m->available ? G_NETWORK_CONNECTIVITY_FULL : G_NETWORK_CONNECTIVITY_LOCAL);
}

static void fake_monitor_class_init(FakeMonitorClass* klass) {
    GObjectClass* object = G_OBJECT_CLASS(klass);
    object->get_property = fake_monitor_get_property;
    g_object_class_override_property(object, kPropAvailable, "network-available");
    g_object_class_override_property(object, kPropMetered, "network-metered");
    g_object_class_override_property(object, kPropConnectivity, "connectivity");
}

static void fake_monitor_init(FakeMonitor* m) {
    m->available = TRUE;
    m->reachable = TRUE;
}

namespace {

class NetworkWatchTest : public ::testing::Test {
  protected:
    GRef<GNetworkMonitor> monitor = GRef<GNetworkMonitor>::adopt(
        G_NETWORK_MONITOR(g_object_new(fake_monitor_get_type(), nullptr)));
    std::vector<bool> told;
    std::vector<std::chrono::steady_clock::time_point> when;

    FakeMonitor* fake() { return reinterpret_cast<FakeMonitor*>(monitor.get()); }

    // The machine's network as the monitor now sees it, and the change signal.
    void set(bool available, bool reachable) {
        fake()->available = available;
        fake()->reachable = reachable;
        g_signal_emit_by_name(monitor.get(), "network-changed", available);
    }

    NetworkWatch watch(const char* origin = "https://127.0.0.1:38443") {
        return NetworkWatch(
            origin,
            [this](bool available) {
                told.push_back(available);
                when.push_back(std::chrono::steady_clock::now());
            },
            monitor.get());
    }

    // Runs the main loop for `span`; with `each`, calls it every `step` meanwhile.
    static void run_for(std::chrono::milliseconds span, const std::function<void()>& each = {},
                        std::chrono::milliseconds step = 1000ms) {
        const auto end = std::chrono::steady_clock::now() + span;
        auto next = std::chrono::steady_clock::now() + step;
        while (std::chrono::steady_clock::now() < end) {
            g_main_context_iteration(nullptr, FALSE);
            if (each && std::chrono::steady_clock::now() >= next) {
                each();
                next += step;
            }
            g_usleep(2000);
        }
    }
};

TEST_F(NetworkWatchTest, TellsTheFirstVerdictThenOnlyChanges) {
    auto w = watch();
    run_for(50ms);
    ASSERT_EQ(told, (std::vector<bool>{true}));
    set(true, true); // a change that changes nothing
    run_for(NetworkWatch::kSettle + 200ms);
    EXPECT_EQ(told, (std::vector<bool>{true}));
    EXPECT_EQ(w.available(), true);
}

TEST_F(NetworkWatchTest, NoDefaultRouteButTheServiceReachableIsAvailable) {
    // A loopback-only namespace, or a service on the shop's own network.
    fake()->available = FALSE;
    auto w = watch();
    run_for(50ms);
    EXPECT_EQ(told, (std::vector<bool>{true}));
}

TEST_F(NetworkWatchTest, ALossIsToldOnceItLastsEvenWhileChangesKeepComing) {
    auto w = watch();
    run_for(50ms);
    const auto lost = std::chrono::steady_clock::now();
    set(false, false);
    // The monitor keeps reporting changes about once a second (IPv6 settling): the loss is
    // held from when it was first seen, not from the latest change.
    run_for(
        NetworkWatch::kSettle + NetworkWatch::kLossHold + 1500ms, [this] { set(false, false); },
        700ms);
    ASSERT_EQ(told, (std::vector<bool>{true, false})) << "no loss told within the window";
    EXPECT_GE(when.back() - lost, NetworkWatch::kSettle + NetworkWatch::kLossHold)
        << "a loss told before it lasted the hold";

    // Back: told without a hold, well before the loss would have been.
    set(true, true);
    run_for(NetworkWatch::kSettle + 1000ms);
    EXPECT_EQ(told, (std::vector<bool>{true, false, true}));
}

TEST_F(NetworkWatchTest, ALinkThatComesBackWithinTheHoldIsNoOutage) {
    auto w = watch();
    run_for(50ms);
    set(false, false);
    run_for(NetworkWatch::kSettle + 300ms);
    set(true, true);
    run_for(NetworkWatch::kLossHold + 500ms);
    EXPECT_EQ(told, (std::vector<bool>{true}));
}

} // namespace
