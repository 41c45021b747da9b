#include "desktop/threads/serial_worker.hpp"
#include "desktop/threads/ui_queue.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vantel::desktop {
namespace {

// Runs the default main context until `done` or a deadline; true when `done`.
template <typename F> bool run_until(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE);
    return done();
}

TEST(SerialWorker, RunsTasksInOrderOnOneThreadOfItsOwn) {
    SerialWorker worker;
    std::mutex mutex;
    std::vector<int> ran;
    std::vector<std::thread::id> threads;
    std::promise<void> finished;
    constexpr int kTasks = 200;
    for (int i = 0; i < kTasks; ++i)
        worker.post([&, i] {
            // An early task that is slow must not let a later one overtake it.
            if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard lock(mutex);
            ran.push_back(i);
            threads.push_back(std::this_thread::get_id());
            if (i == kTasks - 1) finished.set_value();
        });
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::lock_guard lock(mutex);
    for (int i = 0; i < kTasks; ++i)
        ASSERT_EQ(ran[i], i);
    for (auto id : threads) {
        EXPECT_EQ(id, threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(SerialWorker, DropsTasksNotStartedWhenDestroyed) {
    std::atomic<int> ran = 0;
    std::promise<void> started;
    // The running task is let go when the tasks queued behind it are destroyed: only once the
    // destructor has taken them off the queue, so none of them can have started.
    std::promise<void> release;
    auto released = release.get_future().share();
    struct LetGo {
        std::promise<void>& release;
        ~LetGo() { release.set_value(); }
    };
    {
        SerialWorker worker;
        worker.post([&] {
            started.set_value();
            // Bounded, so that a worker that ran the queued tasks fails here instead of hanging.
            released.wait_for(std::chrono::seconds(10));
            ++ran;
        });
        auto let_go = std::make_shared<LetGo>(release);
        for (int i = 0; i < 5; ++i)
            worker.post([&ran, let_go] { ++ran; });
        let_go.reset(); // the queued tasks hold it alone
        started.get_future().wait();
    } // waits for the running task only
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(released.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

// Counts where it was destroyed.
struct Witness {
    std::thread::id* destroyed_on;
    ~Witness() { *destroyed_on = std::this_thread::get_id(); }
};

TEST(DeleteOnUiThread, AnObjectLetGoElsewhereDiesOnTheUiThread) {
    ui_queue_init();
    EXPECT_TRUE(on_ui_thread());
    std::thread::id destroyed_on;
    std::shared_ptr<Witness> shared(new Witness{&destroyed_on}, DeleteOnUiThread{});
    bool elsewhere_was_ui = true;
    std::thread([&, last = std::move(shared)]() mutable {
        elsewhere_was_ui = on_ui_thread();
        last.reset();
    }).join();
    EXPECT_FALSE(elsewhere_was_ui);
    EXPECT_TRUE(run_until([&] { return destroyed_on != std::thread::id(); }));
    EXPECT_EQ(destroyed_on, std::this_thread::get_id());

    // On the UI thread itself it goes at once.
    std::unique_ptr<Witness, DeleteOnUiThread> here(new Witness{&destroyed_on});
    destroyed_on = {};
    here.reset();
    EXPECT_EQ(destroyed_on, std::this_thread::get_id());
}

} // namespace
} // namespace vantel::desktop
