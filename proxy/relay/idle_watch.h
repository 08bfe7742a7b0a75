// Ends a connection in which nothing has moved for a while. No timer is touched per byte: the
// watch wakes when the connection could first have become idle, asks how long it has been quiet,
// and either ends it or sleeps for the rest.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace tarvik::proxy {

class IdleWatch {
  public:
    using QuietFor = std::function<std::chrono::milliseconds()>;

    IdleWatch() = default;
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;
    ~IdleWatch() { stop(); }

    // Watches on `executor`, the connection's own; the callbacks run there, at most once for
    // onIdle, and never after stop() or the destructor. A zero `idle` watches nothing.
    void start(const asio::any_io_executor& executor, std::chrono::milliseconds idle,
               QuietFor quietFor, std::function<void()> onIdle);
    void stop();

    struct State;  // shared with the timer's handler, which may outlive the watch

  private:
    std::shared_ptr<State> state_;
};

// How long a connected TCP socket has neither received nor sent data, from the kernel's own
// timestamps (TCP_INFO); zero when the socket cannot say.
std::chrono::milliseconds tcpQuietFor(int fd);

}  // namespace tarvik::proxy
