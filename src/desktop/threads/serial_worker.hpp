// One background thread that runs its tasks one at a time, in the order they were posted.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vantel::desktop {

class SerialWorker {
  public:
    SerialWorker() = default;
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;
    // Waits for the task that is running; tasks not yet started are dropped, destroyed here.
    ~SerialWorker();

    // Queues `task`; the thread starts with the first task. Never waits for the task to run.
    void post(std::function<void()> task);

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace vantel::desktop
