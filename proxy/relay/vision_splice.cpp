// The raw downlink of a Vision connection moved with splice(2). The server may append its outer
// close_notify right before its FIN; nothing else of the server's can follow the switch. So
// the stream goes through the pipe in as large pieces as have arrived, except for the last
// alert's worth of bytes queued on the socket: those stay there until more data comes behind
// them, or, when nothing does, are looked at. An outer close_notify is recognised by its
// authentication under the outer read key, never by shape alone; a record header of that shape
// at the end of the queue is held until its record is whole; anything else goes on at once.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "proxy/limits.h"
#include "proxy/relay/splice_pump.h"
#include "proxy/stream/vision_stream.h"
#include "proxy/tls/record.h"

namespace tarvik::proxy {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kHeader = tls::kRecordHeaderSize;
constexpr std::size_t kAlert = tls::kEncryptedAlertSize;
constexpr const auto& kAlertHeader = tls::kEncryptedAlertHeader;
// Records gathered in the pipe before they go on; under the smallest pipe the kernel gives.
constexpr std::size_t kPipeBatch = 64 * 1024;
// A queue that ends in the first bytes of an alert header may be an alert cut by TCP, or the
// destination's data that happens to end so: its next segment is waited for this long.
constexpr auto kCutAlertWait = std::chrono::milliseconds(20);

Error systemError(const char* what) {
    return makeError(std::string(what) + ": " + std::strerror(errno));
}

// Where the end of the queued window may begin the outer alert: the first offset from which
// the rest is the alert header or a prefix of it (with how much of the header it shows), or
// the window's size when none does.
struct AlertStart {
    std::size_t at;
    std::size_t shown;  // header bytes visible from `at`, up to kHeader
};

AlertStart findAlertStart(std::span<const uint8_t> w) {
    for (std::size_t i = 0; i < w.size(); ++i) {
        const std::size_t shown = std::min(kHeader, w.size() - i);
        if (std::equal(w.begin() + i, w.begin() + i + shown, kAlertHeader.begin()))
            return {i, shown};
    }
    return {w.size(), 0};
}

// Bytes queued on the socket, or -1.
int queued(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Whether the peer has sent its FIN (data may still be queued before it).
bool peerClosed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

}  // namespace

asio::awaitable<Status> VisionStream::spliceDownlink(SpliceEnd to,
                                                     std::function<void(std::size_t)> moved) {
    std::vector<uint8_t>().swap(readBuf_);
    const int fd = socket().native_handle();
    SplicePipe pipe;
    if (!pipe.open(kSplicePipeSize)) co_return makeError("receive: no pipe");
    std::size_t inPipe = 0;
    std::error_code ec;

    // Socket to pipe, up to n queued bytes: how many went, 0 when the pipe is full.
    auto take = [&](std::size_t n) -> Result<std::size_t> {
        for (;;) {
            const ssize_t got =
                ::splice(fd, nullptr, pipe.writer(), nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (got > 0) {
                inPipe += static_cast<std::size_t>(got);
                return static_cast<std::size_t>(got);
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) return std::size_t{0};
            if (got == 0) return std::size_t{0};
            return systemError("receive");
        }
    };
    auto drain = [&]() -> asio::awaitable<bool> {
        if (inPipe == 0) co_return true;
        const bool ok = co_await drainPipe(pipe, to, inPipe, moved);
        inPipe = 0;
        co_return ok;
    };
    // Until more than `have` bytes are queued, or the FIN (or, briefly, a short while).
    auto waitBeyond = [&](std::size_t have, bool briefly) -> asio::awaitable<bool> {
        const int lowat = static_cast<int>(have) + 1;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
        if (briefly) {
            asio::steady_timer timer(co_await asio::this_coro::executor, kCutAlertWait);
            std::error_code timerEc;
            co_await (
                socket().async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, ec)) ||
                timer.async_wait(redirect_error(use_awaitable, timerEc)));
            if (ec == asio::error::operation_aborted) ec = {};
        } else {
            co_await socket().async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, ec));
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        co_return !ec;
    };
    bool waitedBriefly = false;  // for the cut header now at the end of the queue

    for (;;) {
        const int avail = queued(fd);
        if (avail < 0) co_return systemError("receive");
        const std::size_t n = static_cast<std::size_t>(avail);
        if (n > kAlert) {
            // All but the last alert's worth; whatever arrives behind it lets that go too.
            auto got = take(n - kAlert);
            if (!got) co_return got.error();
            if ((*got == 0 || inPipe >= kPipeBatch) && !co_await drain())
                co_return makeError("send failed");
            waitedBriefly = false;
            continue;
        }
        if (n == 0) {
            if (!co_await drain()) co_return makeError("send failed");
            uint8_t probe;
            const ssize_t got = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
            if (got == 0) break;  // the server's FIN
            if (got < 0 && errno != EAGAIN && errno != EINTR) co_return systemError("receive");
            if (got < 0 && !co_await waitBeyond(0, false))
                co_return makeError("receive: " + ec.message());
            continue;
        }

        // At most an alert's worth queued, and nothing behind it yet: look at it.
        std::array<uint8_t, kAlert> window{};
        if (::recv(fd, window.data(), n, MSG_PEEK | MSG_DONTWAIT) != avail) continue;
        const std::span<const uint8_t> w(window.data(), n);
        if (n == kAlert && tls::isEncryptedAlertHeader(w) &&
            tunnel_->connection().wouldBeCloseNotify(w)) {
            // The server is closing: nothing of the destination's comes after it.
            if (!co_await drain()) co_return makeError("send failed");
            droppedOuterClose_ = true;
            ended_ = true;
            co_return std::nullopt;
        }
        AlertStart start = findAlertStart(w);
        if (start.at == 0 && n == kAlert) start = {n, 0};  // alert-sized, not the server's
        if (start.shown < kHeader && waitedBriefly) start = {n, 0};
        if (start.at > 0) {
            auto got = take(start.at);
            if (!got) co_return got.error();
            if (*got < start.at) {  // the pipe is full: empty it and look again
                if (!co_await drain()) co_return makeError("send failed");
                continue;
            }
            if (start.at == n) {
                waitedBriefly = false;
                continue;
            }
        }
        // What may be the start of the alert heads the queue; what came before goes on.
        if (!co_await drain()) co_return makeError("send failed");
        const std::size_t held = n - start.at;
        if (peerClosed(fd)) {
            // The end came with it still short: it goes on as it is.
            auto got = take(held);
            if (!got) co_return got.error();
            continue;
        }
        const bool briefly = start.shown < kHeader;
        if (!co_await waitBeyond(held, briefly)) co_return makeError("receive: " + ec.message());
        if (briefly && queued(fd) == static_cast<int>(held)) waitedBriefly = true;
    }

    ended_ = true;
    if (!co_await drain()) co_return makeError("send failed");
    co_return std::nullopt;
}

}  // namespace tarvik::proxy
