#include "tunbridge/event_loop.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>

namespace tarvik::tunbridge {

Result<std::unique_ptr<EventLoop>> EventLoop::create() {
    Fd ep(epoll_create1(EPOLL_CLOEXEC));
    if (!ep) return makeError(std::string("epoll: ") + std::strerror(errno));
    Fd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) return makeError(std::string("eventfd: ") + std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // null marks the wake-up descriptor
    if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake.get(), &ev) < 0) {
        return makeError(std::string("epoll_ctl: ") + std::strerror(errno));
    }
    return std::unique_ptr<EventLoop>(new EventLoop(std::move(ep), std::move(wake)));
}

Status EventLoop::add(int fd, uint32_t events, Watcher* w) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = w;
    if (epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) < 0) {
        return makeError(std::string("epoll_ctl: ") + std::strerror(errno));
    }
    return std::nullopt;
}

void EventLoop::remove(int fd) { epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr); }

int EventLoop::poll(int timeoutMs) {
    int n = epoll_wait(ep_.get(), events_.data(), static_cast<int>(events_.size()), timeoutMs);
    if (n < 0) return 0;  // EINTR
    bool woken = false;
    for (int i = 0; i < n; ++i) {
        auto* w = static_cast<Watcher*>(events_[static_cast<size_t>(i)].data.ptr);
        if (!w) {
            woken = true;
            continue;
        }
        w->onEvents(events_[static_cast<size_t>(i)].events);
    }
    if (woken) {
        uint64_t v;
        while (read(wake_.get(), &v, sizeof v) > 0) {
        }
        runPosted();
    }
    return n;
}

void EventLoop::post(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        posted_.push_back(std::move(task));
    }
    uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
}

void EventLoop::runPosted() {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(mu_);
        tasks.swap(posted_);
    }
    for (auto& t : tasks) t();
}

}  // namespace tarvik::tunbridge
