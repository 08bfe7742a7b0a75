// epoll with a cross-thread wake-up and posted tasks. Single consumer: only the loop thread calls
// wait(); post() and wake() may be called from anywhere.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "tunbridge/fd.h"

namespace tarvik::tunbridge {

class Watcher {
public:
    virtual void onEvents(uint32_t events) = 0;

protected:
    ~Watcher() = default;
};

class EventLoop {
public:
    static Result<std::unique_ptr<EventLoop>> create();

    Status add(int fd, uint32_t events, Watcher* w);
    void remove(int fd);
    // Waits for events and dispatches them; runs posted tasks. Returns the number of events.
    int poll(int timeoutMs);
    void post(std::function<void()> task);

private:
    EventLoop(Fd ep, Fd wake) : ep_(std::move(ep)), wake_(std::move(wake)) {}
    void runPosted();

    Fd ep_, wake_;
    std::mutex mu_;
    std::vector<std::function<void()>> posted_;
    std::vector<epoll_event> events_ = std::vector<epoll_event>(128);
};

}  // namespace tarvik::tunbridge
