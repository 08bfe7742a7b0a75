// Threads that run the page's calls off the GTK thread, so that a method that blocks (sign-in,
// a latency pass, the account page) never freezes the window. Grows a thread when every thread
// is busy, up to a limit; beyond it calls wait their turn.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvik::shell {

class CallPool {
  public:
    explicit CallPool(size_t maxThreads);
    ~CallPool() { stop(); }
    CallPool(const CallPool&) = delete;
    CallPool& operator=(const CallPool&) = delete;

    // Queues a job; false once the pool has stopped (the job is dropped).
    bool submit(std::function<void()> job);

    // Lets the running jobs finish, drops the queued ones and joins every thread.
    void stop();

    size_t threads();

  private:
    void work();

    const size_t max_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace tarvik::shell
