#include "glib_ptr.hpp"
#include "signal.hpp"

#include <gtest/gtest.h>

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

} // namespace
} // namespace vantel
