#include "base/glib_ptr.hpp"
#include "base/signal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace vantel {
namespace {

void count_cancel(GCancellable*, int* count) {
    ++*count;
}

// A cancellable is the smallest object with a signal of its own ("cancelled").
GRef<GCancellable> cancellable() {
    return GRef<GCancellable>::adopt(g_cancellable_new());
}

TEST(SignalConnection, ConnectedWhileHeldAndGoneWithIt) {
    int count = 0;
    auto held = cancellable();
    auto dropped = cancellable();
    SignalConnection kept = connect(held.get(), "cancelled", count_cancel, &count);
    { SignalConnection scoped = connect(dropped.get(), "cancelled", count_cancel, &count); }
    g_cancellable_cancel(held.get());
    g_cancellable_cancel(dropped.get());
    EXPECT_EQ(count, 1);
}

TEST(SignalConnection, MovingKeepsTheHandlerConnected) {
    int count = 0;
    auto source = cancellable();
    std::vector<SignalConnection> connections;
    connections.push_back(connect(source.get(), "cancelled", count_cancel, &count));
    connections.push_back(SignalConnection()); // moves the first while the vector grows
    g_cancellable_cancel(source.get());        // the moved-from copies disconnected nothing
    EXPECT_EQ(count, 1);
}

TEST(SignalConnection, OutlivingItsInstanceIsHarmless) {
    int count = 0;
    SignalConnection connection;
    {
        auto source = cancellable();
        connection = connect(source.get(), "cancelled", count_cancel, &count);
    } // the instance is finalised here; the connection only notices it is gone
    connection.disconnect();
    EXPECT_EQ(count, 0);
}

std::vector<int> released;
void note_release(int v) {
    released.push_back(v);
}
using Owned = ValueHandle<int, note_release, -1>;

TEST(ValueHandle, FreesWhatItHoldsOnceAndNeverTheEmptyValue) {
    released.clear();
    {
        Owned empty;
        Owned a(1);
        Owned b(2);
        b = std::move(a); // 2 freed, 1 moves on
        Owned c(std::move(b));
        c.reset(3); // 1 freed
        Owned d(4);
        EXPECT_EQ(d.release(), 4); // given up, never freed
        EXPECT_FALSE(d);
        EXPECT_TRUE(c);
    } // 3 freed
    EXPECT_EQ(released, (std::vector<int>{2, 1, 3}));
}

// Runs the default main context for `span`.
void run_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end)
        g_main_context_iteration(nullptr, FALSE);
}

struct Ticks {
    int count = 0;
    int stop_after = 0; // ends its own source after this many; 0: never
    SourceId source;
};

gboolean tick(Ticks* t) {
    ++t->count;
    if (t->count != t->stop_after) return G_SOURCE_CONTINUE;
    (void)t->source.release();
    return G_SOURCE_REMOVE;
}

TEST(SourceId, ASourceRunsWhileItsOwnerHoldsIt) {
    Ticks dropped, reset, ends, idle;
    { SourceId gone = add_timeout<tick>(std::chrono::milliseconds(1), &dropped); }
    reset.source = add_timeout<tick>(std::chrono::milliseconds(1), &reset);
    ends.stop_after = 2;
    ends.source = add_timeout<tick>(std::chrono::milliseconds(1), &ends);
    idle.stop_after = 1;
    idle.source = add_idle<tick>(&idle, G_PRIORITY_HIGH);
    // Until the held sources have ticked (a stalled process may take long to get there)...
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(reset.count > 1 && ends.count == 2 && idle.count == 1) &&
           std::chrono::steady_clock::now() < limit)
        g_main_context_iteration(nullptr, FALSE);
    // ...and a little longer, for any tick that should not come.
    run_for(std::chrono::milliseconds(20));
    reset.source.reset();
    const int reset_count = reset.count;
    run_for(std::chrono::milliseconds(50));

    EXPECT_EQ(dropped.count, 0);
    EXPECT_GT(reset_count, 1);
    EXPECT_EQ(reset.count, reset_count) << "no tick after its owner let go";
    EXPECT_EQ(ends.count, 2);
    EXPECT_FALSE(ends.source);
    EXPECT_EQ(idle.count, 1);
}

} // namespace
} // namespace vantel
