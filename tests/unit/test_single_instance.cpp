#include "base/glib_ptr.hpp"
#include "desktop/single_instance.hpp"
#include "scoped_env.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

using namespace vantel::desktop;
using vantel::GCharPtr;
using vantel::GRef;
using Role = SingleInstance::Role;

namespace {

// A private session bus for each test.
class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.unset("DBUS_SESSION_BUS_ADDRESS"); // restored after the test bus sets it
        bus_ = GRef<GTestDBus>::adopt(g_test_dbus_new(G_TEST_DBUS_NONE));
        g_test_dbus_up(bus_.get());
    }
    void TearDown() override { g_test_dbus_down(bus_.get()); }

    // A bus connection of the test's own.
    GRef<GDBusConnection> connect() {
        return GRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus_.get()),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
    }

    vantel::test::ScopedEnv env_;
    GRef<GTestDBus> bus_;
};

// Counts callback runs and notes the thread they ran on.
struct Launches {
    std::atomic<int> count{0};
    std::mutex m;
    std::thread::id thread;
    std::vector<bool> restart; // each launch's mark, in order
    bool take = true;          // what the callback answers
    SingleInstance::OnLaunch callback() {
        return [this](const SingleInstance::Launch& launch) {
            std::lock_guard lock(m);
            thread = std::this_thread::get_id();
            restart.push_back(launch.restart);
            ++count;
            return take;
        };
    }
};

constexpr auto kTake = [](const SingleInstance::Launch&) { return true; };

} // namespace

TEST(SingleInstanceNames, BusNameAndObjectPath) {
    EXPECT_EQ(single_instance_bus_name(), "es.vantel.fichaje.pantalla.SingleInstance");
    EXPECT_EQ(object_path_for(single_instance_bus_name()),
              "/es/vantel/fichaje/pantalla/SingleInstance");
    EXPECT_EQ(object_path_for("org.my-app.v-2.SingleInstance"), "/org/my_app/v_2/SingleInstance");
}

TEST(SingleInstanceNoBus, StartsNormallyWithoutASessionBus) {
    vantel::test::ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    auto claim = SingleInstance::claim({"prog"}, kTake);
    ASSERT_TRUE(claim.ok()) << claim.error().text;
    EXPECT_EQ(claim->role, Role::NoBus);
    EXPECT_EQ(claim->primary, nullptr);
}

TEST_F(SingleInstanceTest, LaterLaunchHandsOverToThePrimary) {
    Launches launches;
    auto first = SingleInstance::claim({"prog"}, launches.callback());
    ASSERT_TRUE(first.ok()) << first.error().text;
    ASSERT_NE(first->primary, nullptr);
    EXPECT_EQ(first->role, Role::Primary);
    EXPECT_EQ(launches.count, 0);

    for (const auto& argv :
         {std::vector<std::string>{"prog"}, std::vector<std::string>{"prog", "--oculto"},
          std::vector<std::string>{"prog", "--oculto", SingleInstance::kRestartMark}}) {
        Launches unused;
        auto later = SingleInstance::claim(argv, unused.callback());
        ASSERT_TRUE(later.ok()) << later.error().text;
        EXPECT_EQ(later->primary, nullptr);
        EXPECT_EQ(later->role, Role::Forwarded);
        EXPECT_EQ(unused.count, 0);
    }
    // The primary answers after its callback ran, on a thread other than the claimant's, and
    // knows which launch only asks to be running (a screen started again stays hidden), and
    // which a person made (hidden or not, it asks to see the window).
    EXPECT_EQ(launches.count, 3);
    std::lock_guard lock(launches.m);
    EXPECT_NE(launches.thread, std::this_thread::get_id());
    EXPECT_EQ(launches.restart, (std::vector<bool>{false, false, true}));
}

TEST_F(SingleInstanceTest, ALaunchThePrimaryRefusesFailsItsHandOver) {
    // A primary that is ending (its supervising parent gone) takes no launch: the launch fails
    // and is tried again by its own parent, rather than ending on an instance that goes.
    Launches launches;
    launches.take = false;
    auto first = SingleInstance::claim({"prog"}, launches.callback());
    ASSERT_TRUE(first.ok()) << first.error().text;
    ASSERT_EQ(first->role, Role::Primary);
    auto later = SingleInstance::claim({"prog"}, kTake);
    ASSERT_FALSE(later.ok());
    EXPECT_NE(later.error().text.find("the running instance is ending"), std::string::npos)
        << later.error().text;
    EXPECT_EQ(launches.count, 1);
}

TEST_F(SingleInstanceTest, NameIsFreeAgainWhenThePrimaryEnds) {
    auto primary = SingleInstance::claim({"prog"}, kTake);
    ASSERT_TRUE(primary.ok()) << primary.error().text;
    ASSERT_EQ(primary->role, Role::Primary);
    primary->primary.reset();

    auto next = SingleInstance::claim({"prog"}, kTake);
    ASSERT_TRUE(next.ok()) << next.error().text;
    EXPECT_NE(next->primary, nullptr);
    EXPECT_EQ(next->role, Role::Primary);
}

// A stand-in for the running instance that records what a later launch sends.
TEST_F(SingleInstanceTest, ForwardsArgumentsAndWorkingDirectory) {
    struct Received {
        std::vector<std::string> argv;
        std::string cwd;
        bool fail = false;
    } received;
    static const char* xml = "<node><interface name='org.SingleInstance.DBus'>"
                             "<method name='ExecuteCallback'><arg type='as' direction='in'/>"
                             "<arg type='s' direction='in'/></method></interface></node>";
    vantel::NodeInfoPtr node(g_dbus_node_info_new_for_xml(xml, nullptr));
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
           GDBusMethodInvocation* inv, gpointer data) {
            auto* r = static_cast<Received*>(data);
            vantel::GStrvPtr argv;
            const char* cwd = nullptr;
            char** raw = nullptr;
            g_variant_get(params, "(^as&s)", &raw, &cwd);
            argv.reset(raw);
            r->argv.assign(raw, raw + g_strv_length(raw));
            r->cwd = cwd;
            if (r->fail)
                g_dbus_method_invocation_return_dbus_error(inv, "org.example.Error.Busy",
                                                           "instance is busy");
            else
                g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr,
        nullptr,
        {}};

    auto conn = connect();
    ASSERT_TRUE(conn);
    const std::string name = single_instance_bus_name();
    const guint reg = g_dbus_connection_register_object(conn.get(), object_path_for(name).c_str(),
                                                        node->interfaces[0], &vtable, &received,
                                                        nullptr, nullptr);
    ASSERT_NE(reg, 0u);
    vantel::GVariantPtr owned(g_dbus_connection_call_sync(
        conn.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    ASSERT_TRUE(owned);

    // The stand-in is served by this thread's main context while a claimant runs beside it.
    auto claim_in_thread = [](std::vector<std::string> argv) {
        auto fut = std::async(std::launch::async, [argv] {
            auto claim = SingleInstance::claim(argv, kTake);
            if (claim.ok()) {
                EXPECT_EQ(claim->primary, nullptr);
            }
            return claim;
        });
        const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               g_get_monotonic_time() < deadline)
            g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
        return fut.get();
    };

    const std::vector<std::string> argv{"/usr/bin/prog", "--oculto", "two words", "caf\xE9"};
    auto ok = claim_in_thread(argv);
    ASSERT_TRUE(ok.ok()) << ok.error().text;
    EXPECT_EQ(ok->role, Role::Forwarded);
    // A name in another encoding arrives repaired rather than dropping the call.
    EXPECT_EQ(received.argv,
              (std::vector<std::string>{"/usr/bin/prog", "--oculto", "two words", "caf\uFFFD"}));
    GCharPtr cwd(g_get_current_dir());
    EXPECT_EQ(received.cwd, cwd.get());

    received.fail = true;
    auto refused = claim_in_thread({"prog"});
    ASSERT_FALSE(refused.ok()); // the later launch must not end as handed over
    const std::string& error = refused.error().text;
    EXPECT_EQ(error.rfind("failed to forward arguments to the running instance: ", 0), 0u) << error;
    EXPECT_NE(error.find("instance is busy"), std::string::npos) << error;

    g_dbus_connection_unregister_object(conn.get(), reg);
    g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
}

TEST_F(SingleInstanceTest, SimultaneousFirstLaunchesLeaveOnePrimary) {
    constexpr int kLaunches = 5;
    Launches launches;
    std::latch start(kLaunches);
    std::vector<Role> roles(kLaunches, Role::NoBus);
    std::vector<std::string> errors(kLaunches);
    std::vector<std::unique_ptr<SingleInstance>> held(kLaunches);
    std::vector<std::thread> threads;
    for (int i = 0; i < kLaunches; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto claim = SingleInstance::claim({"prog"}, launches.callback());
            if (!claim) {
                errors[i] = claim.error().text;
                return;
            }
            roles[i] = claim->role;
            held[i] = std::move(claim->primary);
        });
    for (auto& t : threads)
        t.join();

    int primaries = 0;
    for (int i = 0; i < kLaunches; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(errors[i], "");
        if (roles[i] == Role::Primary) {
            ++primaries;
            EXPECT_NE(held[i], nullptr);
        } else {
            EXPECT_EQ(roles[i], Role::Forwarded);
            EXPECT_EQ(held[i], nullptr);
        }
    }
    EXPECT_EQ(primaries, 1);
    EXPECT_EQ(launches.count, kLaunches - 1);
}
