/*
 * Runs an epoll loop on one thread, with an eventfd through which other threads hand in work.
 * poll() fetches a batch, calls the watcher stored with each event, then runs the posted tasks if
 * the wake-up fired. While it dispatches, next_ and fetched_ mark the events still to come, so
 * that remove(), called from a handler, can cancel those of a watcher about to go away.
 */
#include "tunbridge/event_loop.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>

namespace tarvik::tunbridge {
namespace {

// Stands in for the watcher of an event dropped by remove() during its round.
char droppedMark;

}  // namespace

Result<std::unique_ptr<EventLoop>> EventLoop::create() {
    UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
    if (!ep) return makeError(std::string("epoll: ") + std::strerror(errno));
    // Non-blocking, because poll() reads it until nothing is left; a blocking read would hang the
    // loop there.
    UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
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

void EventLoop::remove(int fd, Watcher* w) {
    epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr);
    // With 5 events fetched and the second being handled, next_ is 2 and entries 2 to 4 are
    // searched. Outside a round both indexes are 0 and nothing is touched.
    for (size_t i = next_; i < fetched_; ++i) {
        if (events_[i].data.ptr == w) events_[i].data.ptr = &droppedMark;
    }
}

int EventLoop::poll(int timeoutMs) {
    int n = epoll_wait(ep_.get(), events_.data(), static_cast<int>(events_.size()), timeoutMs);
    if (n < 0) return 0;  // EINTR
    bool woken = false;
    fetched_ = static_cast<size_t>(n);
    for (next_ = 0; next_ < fetched_;) {
        const epoll_event& ev = events_[next_++];
        if (!ev.data.ptr) {
            woken = true;
            continue;
        }
        if (ev.data.ptr == &droppedMark) continue;
        static_cast<Watcher*>(ev.data.ptr)->onEvents(ev.events);
    }
    next_ = fetched_ = 0;
    if (woken) {
        uint64_t v;
        // Drain before taking the tasks: a post() that comes in between signals again, so its task
        // cannot be left waiting without a wake-up.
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
        // Tasks run without the lock, so they may call post() themselves; what they add runs in a
        // later round.
        tasks.swap(posted_);
    }
    for (auto& t : tasks) t();
}

Status WatchedFd::watch(EventLoop& loop, UniqueFd fd, uint32_t events, Watcher* w) {
    reset();
    fd_ = std::move(fd);
    // On failure loop_ stays null, so reset() closes the descriptor without trying to end a watch
    // that never began.
    if (auto err = loop.add(fd_.get(), events, w)) return err;
    loop_ = &loop;
    watcher_ = w;
    return std::nullopt;
}

void WatchedFd::reset() {
    if (loop_) loop_->remove(fd_.get(), watcher_);
    loop_ = nullptr;
    watcher_ = nullptr;
    fd_.reset();
}

}  // namespace tarvik::tunbridge
