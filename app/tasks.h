// Background tasks of the controller: threads that are all joined before the App goes away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tarvik::app {

class Tasks {
  public:
    Tasks() = default;
    ~Tasks() { joinAll(); }
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;

    // Runs f on a thread of its own. A long-lived task (the periodic loop) is not counted by
    // waitIdle. Finished threads are joined as new ones start.
    void spawn(std::function<void()> f, bool longLived = false);

    // Waits until every counted task has finished; false after the timeout.
    bool waitIdle(std::chrono::milliseconds timeout);

    void joinAll();

  private:
    struct Entry {
        std::thread thread;
        bool done = false;
    };
    void reap();  // with mu_ held: joins finished threads

    std::mutex mu_;
    std::condition_variable cv_;
    std::list<Entry> entries_;
    int busy_ = 0;
};

}  // namespace tarvik::app
