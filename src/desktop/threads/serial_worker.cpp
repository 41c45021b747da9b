/*
 * Callers and the thread share the queue and the stop flag under one mutex, and the thread sleeps
 * until either gives it something to do.
 */
#include "desktop/threads/serial_worker.hpp"

#include <utility>

namespace vantel::desktop {

SerialWorker::~SerialWorker() {
    {
        // Destroying a task's captures can run code that calls post(), which would deadlock if
        // mutex_ were held.
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(tasks_);
        }
        // The tasks not started go now, outside the lock, without waiting for the running one.
    }
    wake_.notify_one();
    // Not joinable if nothing was ever posted.
    if (thread_.joinable()) thread_.join();
}

void SerialWorker::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        // Started under the lock, so two simultaneous first posts cannot both create a thread.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

void SerialWorker::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs unlocked, so a task may itself post; an exception escaping it ends the program.
        task();
    }
}

} // namespace vantel::desktop
