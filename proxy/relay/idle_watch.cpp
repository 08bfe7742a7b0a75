#include "proxy/relay/idle_watch.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/steady_timer.hpp>

namespace tarvik::proxy {

struct IdleWatch::State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::chrono::milliseconds idle{0};
    QuietFor quietFor;
    std::function<void()> onIdle;
    bool stopped = false;
};

namespace {

void arm(const std::shared_ptr<IdleWatch::State>& s, std::chrono::milliseconds after);

void check(const std::shared_ptr<IdleWatch::State>& s) {
    if (s->stopped) return;
    const auto quiet = std::max(std::chrono::milliseconds(0), s->quietFor());
    if (quiet >= s->idle) {
        s->stopped = true;
        auto onIdle = std::move(s->onIdle);
        s->quietFor = nullptr;
        onIdle();
        return;
    }
    arm(s, s->idle - quiet);
}

void arm(const std::shared_ptr<IdleWatch::State>& s, std::chrono::milliseconds after) {
    s->timer.expires_after(after);
    s->timer.async_wait([s](std::error_code ec) {
        if (!ec) check(s);
    });
}

}  // namespace

void IdleWatch::start(const asio::any_io_executor& executor, std::chrono::milliseconds idle,
                      QuietFor quietFor, std::function<void()> onIdle) {
    stop();
    if (idle <= std::chrono::milliseconds(0)) return;
    state_ = std::make_shared<State>(executor);
    state_->idle = idle;
    state_->quietFor = std::move(quietFor);
    state_->onIdle = std::move(onIdle);
    arm(state_, idle);
}

void IdleWatch::stop() {
    if (!state_) return;
    // The callbacks may refer to the owner, which is going: drop them before a queued wake runs.
    state_->stopped = true;
    state_->quietFor = nullptr;
    state_->onIdle = nullptr;
    state_->timer.cancel();
    state_.reset();
}

std::chrono::milliseconds tcpQuietFor(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return {};
    return std::chrono::milliseconds(std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent));
}

}  // namespace tarvik::proxy
