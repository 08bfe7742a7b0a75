#include "proxy/relay/splice_pump.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>

#include "proxy/limits.h"

namespace tarvik::proxy {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

}  // namespace

SplicePipe::~SplicePipe() {
    if (r_ >= 0) ::close(r_);
    if (w_ >= 0) ::close(w_);
}

bool SplicePipe::open(std::size_t size) {
    if (r_ >= 0) return true;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    r_ = fds[0];
    w_ = fds[1];
    // Larger pipes mean fewer wake-ups per megabyte.
    ::fcntl(w_, F_SETPIPE_SZ, static_cast<int>(size));
    return true;
}

asio::awaitable<bool> drainPipe(SplicePipe& pipe, SpliceEnd to, std::size_t n,
                                const std::function<void(std::size_t)>& moved) {
    while (n > 0) {
        ssize_t m = ::splice(pipe.reader(), nullptr, to.fd(), nullptr, n, kSpliceFlags);
        if (m < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) co_return false;
            std::error_code ec;
            co_await to.wait(tcp::socket::wait_write, ec);
            if (ec) co_return false;
            continue;
        }
        n -= static_cast<std::size_t>(m);
        moved(static_cast<std::size_t>(m));
    }
    co_return true;
}

asio::awaitable<PumpEnd> splicePump(SpliceEnd from, SpliceEnd to,
                                    std::function<void(std::size_t)> moved) {
    std::error_code ec;
    // An idle connection holds no pipe: wait for the first byte before making one.
    co_await from.wait(tcp::socket::wait_read, ec);
    SplicePipe pipe;
    for (;;) {
        if (ec || !pipe.open(kSplicePipeSize)) co_return PumpEnd::Failed;
        ssize_t n =
            ::splice(from.fd(), nullptr, pipe.writer(), nullptr, kSplicePipeSize, kSpliceFlags);
        if (n == 0) co_return PumpEnd::Finished;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) co_return PumpEnd::Failed;
            co_await from.wait(tcp::socket::wait_read, ec);
            continue;
        }
        if (!co_await drainPipe(pipe, to, static_cast<std::size_t>(n), moved))
            co_return PumpEnd::Failed;
    }
}

}  // namespace tarvik::proxy
