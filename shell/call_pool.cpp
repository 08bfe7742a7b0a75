/*
 * Runs queued jobs on threads that are started on demand and kept until stop. One mutex guards the
 * queue, the thread list, the idle count and the stop flag; jobs themselves run outside it, so a
 * job may call submit.
 */
#include "shell/call_pool.h"

#include <utility>

namespace tarvik::shell {

CallPool::CallPool(size_t maxThreads) : max_(maxThreads == 0 ? 1 : maxThreads) {}

bool CallPool::submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    // Idle threads are weighed against waiting jobs: with one idle and two queued, 1 < 2 starts a
    // thread; with one queued, the idle thread is woken.
    if (idle_ < queue_.size() && threads_.size() < max_) {
        threads_.emplace_back([this] { work(); });
    } else {
        cv_.notify_one();
    }
    return true;
}

void CallPool::work() {
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) return;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // whatever the job holds goes before the lock is taken again
        lock.lock();
    }
}

void CallPool::stop() {
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        threads.swap(threads_);
        dropped.swap(queue_);
    }
    cv_.notify_all();
    // Joining happens without the lock, which workers need to see stopping_. A job must not call
    // stop, since its thread would join itself.
    for (auto& t : threads) t.join();
}

size_t CallPool::threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
}

}  // namespace tarvik::shell
