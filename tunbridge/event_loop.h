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
#include "common/unique_fd.h"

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

    // One descriptor per watcher.
    Status add(int fd, uint32_t events, Watcher* w);
    // Ends the watch before fd is closed: a close alone ends it only if no other descriptor
    // refers to the same file, and a child being spawned holds copies of them all until it
    // execs. Events for w already fetched in this round are dropped, so w may then be destroyed.
    void remove(int fd, Watcher* w);
    // Waits for events and dispatches them; runs posted tasks. Returns the number of events.
    int poll(int timeoutMs);
    void post(std::function<void()> task);

  private:
    EventLoop(UniqueFd ep, UniqueFd wake) : ep_(std::move(ep)), wake_(std::move(wake)) {}
    void runPosted();

    UniqueFd ep_, wake_;
    std::mutex mu_;
    std::vector<std::function<void()>> posted_;
    std::vector<epoll_event> events_ = std::vector<epoll_event>(128);
    size_t next_ = 0, fetched_ = 0;  // the round being dispatched
};

// A descriptor and its watch, ended together: the watch first, then the descriptor.
class WatchedFd {
  public:
    WatchedFd() = default;
    ~WatchedFd() { reset(); }
    WatchedFd(const WatchedFd&) = delete;
    WatchedFd& operator=(const WatchedFd&) = delete;

    // Owns fd from here on, watched or not (on an error).
    Status watch(EventLoop& loop, UniqueFd fd, uint32_t events, Watcher* w);
    int get() const { return fd_.get(); }
    explicit operator bool() const { return fd_.valid(); }
    void reset();

  private:
    UniqueFd fd_;
    EventLoop* loop_ = nullptr;  // set while watched
    Watcher* watcher_ = nullptr;
};

}  // namespace tarvik::tunbridge
