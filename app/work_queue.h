// A queue served by one worker thread, in the order things were pushed: the connection's events,
// and the helper commands of the connection. Knows when it is idle: nothing queued and nothing
// being worked on.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tarvik::app {

template <class T>
class WorkQueue {
  public:
    void push(T item) {
        {
            std::lock_guard lock(mu_);
            items_.push_back(std::move(item));
        }
        cv_.notify_all();
    }

    // Waits until an item is queued or `stop()` holds, and takes the first item; the queue is
    // busy until done(). Nothing is taken once stop() holds when `stopWins`; otherwise the
    // queue is emptied first. `stop` is read under the queue's lock: whoever makes it true calls
    // wake() afterwards.
    template <class Stop>
    std::optional<T> take(Stop stop, bool stopWins) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !items_.empty() || stop(); });
        if (items_.empty() || (stopWins && stop())) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        busy_ = true;
        return item;
    }

    void done() {
        std::lock_guard lock(mu_);
        busy_ = false;
    }

    bool idle() {
        std::lock_guard lock(mu_);
        return items_.empty() && !busy_;
    }

    bool empty() {
        std::lock_guard lock(mu_);
        return items_.empty();
    }

    // Everything still queued, taken out.
    std::deque<T> drain() {
        std::lock_guard lock(mu_);
        return std::exchange(items_, {});
    }

    void wake() {
        { std::lock_guard lock(mu_); }
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> items_;
    bool busy_ = false;
};

}  // namespace tarvik::app
