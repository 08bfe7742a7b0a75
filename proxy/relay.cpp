#include "proxy/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <memory>
#include <vector>

#include "proxy/limits.h"

namespace tarvik::proxy {
namespace {

using asio::ip::tcp;

// Made on the first byte in its direction, so that idle connections hold no pipe.
class Pipe {
  public:
    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        if (r_ >= 0) ::close(r_);
        if (w_ >= 0) ::close(w_);
    }
    bool open() {
        if (r_ >= 0) return true;
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
        r_ = fds[0];
        w_ = fds[1];
        // Larger pipes mean fewer wake-ups per megabyte; the kernel may refuse, which is fine.
        ::fcntl(w_, F_SETPIPE_SZ, static_cast<int>(kSplicePipeSize));
        return true;
    }
    int reader() const { return r_; }
    int writer() const { return w_; }

  private:
    int r_ = -1;
    int w_ = -1;
};

struct Link {
    Link(tcp::socket c, tcp::socket r, TrafficCounters t)
        : client(std::move(c)), remote(std::move(r)), counters(t) {}
    tcp::socket client;
    tcp::socket remote;
    TrafficCounters counters;
    std::vector<uint8_t> pending;

    void abort() {
        std::error_code ignored;
        client.close(ignored);
        remote.close(ignored);
    }
};

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

asio::awaitable<void> pump(std::shared_ptr<Link> link, bool up) {
    tcp::socket& from = up ? link->client : link->remote;
    tcp::socket& to = up ? link->remote : link->client;
    std::error_code ec;

    if (up && !link->pending.empty()) {
        co_await asio::async_write(to, asio::buffer(link->pending),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            link->abort();
            co_return;
        }
        link->counters.addUp(link->pending.size());
        link->pending = {};
    }

    // An idle connection holds no pipe: wait for the first byte before making one.
    co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    Pipe pipe;
    bool clean = false;  // ended by the sender's FIN rather than by an error
    for (;;) {
        if (ec || !pipe.open()) break;
        ssize_t n = ::splice(from.native_handle(), nullptr, pipe.writer(), nullptr, kSplicePipeSize,
                             kSpliceFlags);
        if (n == 0) {
            clean = true;
            break;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) break;
            co_await from.async_wait(tcp::socket::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            continue;
        }
        if (!up) link->counters.addDown(static_cast<std::size_t>(n));

        std::size_t inPipe = static_cast<std::size_t>(n);
        while (inPipe > 0) {
            ssize_t m =
                ::splice(pipe.reader(), nullptr, to.native_handle(), nullptr, inPipe, kSpliceFlags);
            if (m < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) break;
                co_await to.async_wait(tcp::socket::wait_write,
                                       asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                continue;
            }
            inPipe -= static_cast<std::size_t>(m);
            if (up) link->counters.addUp(static_cast<std::size_t>(m));
        }
        if (inPipe > 0) break;
    }

    if (clean) {
        // Pass the half-close on; the other direction may still carry data.
        std::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
    } else {
        link->abort();
    }
}

}  // namespace

void startRelay(tcp::socket client, tcp::socket remote, std::span<const uint8_t> pending,
                TrafficCounters counters) {
    auto executor = client.get_executor();
    auto link = std::make_shared<Link>(std::move(client), std::move(remote), counters);
    link->pending.assign(pending.begin(), pending.end());
    std::error_code ignored;
    link->client.native_non_blocking(true, ignored);
    link->remote.native_non_blocking(true, ignored);
    asio::co_spawn(executor, pump(link, true), asio::detached);
    asio::co_spawn(executor, pump(link, false), asio::detached);
}

}  // namespace tarvik::proxy
