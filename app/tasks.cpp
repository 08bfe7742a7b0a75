#include "app/tasks.h"

#include <vector>

namespace tarvik::app {

void Tasks::spawn(std::function<void()> f, bool longLived) {
    std::unique_lock lock(mu_);
    reap();
    entries_.emplace_back();
    Entry* e = &entries_.back();
    if (!longLived) ++busy_;
    auto fn = std::make_shared<std::function<void()>>(std::move(f));
    auto body = [this, e, fn, longLived] {
        (*fn)();
        std::lock_guard l(mu_);
        e->done = true;
        if (!longLived) --busy_;
        cv_.notify_all();
    };
    try {
        e->thread = std::thread(std::move(body));
    } catch (...) {
        // No thread to be had: run the task here rather than lose it.
        entries_.pop_back();
        if (!longLived) --busy_;
        lock.unlock();
        (*fn)();
    }
}

void Tasks::reap() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->done) {
            it->thread.join();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

bool Tasks::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return busy_ == 0; });
}

void Tasks::joinAll() {
    // Tasks may start further tasks while we wait; go on until none is left.
    for (;;) {
        std::list<Entry> all;
        {
            std::lock_guard lock(mu_);
            if (entries_.empty()) return;
            all.swap(entries_);
        }
        for (auto& e : all) {
            if (e.thread.joinable()) e.thread.join();
        }
    }
}

}  // namespace tarvik::app
