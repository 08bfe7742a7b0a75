// The raw downlink of a Vision connection moved with splice(2). The server may append its outer
// close_notify right before its FIN, so the destination's record boundaries are followed: each
// record header is peeked at, ordinary records go through the pipe, and a record shaped like
// that alert is taken into user space and checked under the outer read key before it is either
// passed on or dropped. A header split across segments is also taken into user space.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <string>

#include "proxy/limits.h"
#include "proxy/splice_pump.h"
#include "proxy/vision/raw_tail.h"
#include "proxy/vision_stream.h"

namespace tarvik::proxy {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;

constexpr std::size_t kHeader = 5;
constexpr std::size_t kAlert = vision::RawTail::kAlertRecordSize;
constexpr std::array<uint8_t, kHeader> kAlertHeader = {0x17, 0x03, 0x03, 0x00, 0x13};
constexpr std::size_t kMaxRecordBody = 16384 + 256;
// Records gathered in the pipe before they go on; under the smallest pipe the kernel gives.
constexpr std::size_t kPipeBatch = 64 * 1024;

Error systemError(const char* what) {
    return makeError(std::string(what) + ": " + std::strerror(errno));
}

bool alertShaped(const uint8_t* h) {
    return std::equal(kAlertHeader.begin(), kAlertHeader.end(), h);
}

// The body length of a plausible record header, or nothing when the stream is not records.
std::optional<std::size_t> bodyLength(const uint8_t* h) {
    const std::size_t len = std::size_t{h[3]} << 8 | h[4];
    if (h[0] < 0x14 || h[0] > 0x17 || h[1] != 0x03 || len > kMaxRecordBody) return std::nullopt;
    return len;
}

}  // namespace

asio::awaitable<Status> VisionStream::spliceDownlink(tcp::socket& to,
                                                     std::function<void(std::size_t)> moved) {
    std::vector<uint8_t>().swap(readBuf_);
    const int fd = socket().native_handle();
    SplicePipe pipe;
    if (!pipe.open(kSplicePipeSize)) co_return makeError("receive: no pipe");
    std::size_t recordLeft = reader_.rawTail().bodyLeft();  // of the record going through
    bool blind = reader_.rawTail().blind();                 // not records: everything goes
    std::size_t inPipe = 0;
    std::array<uint8_t, kAlert> small{};  // a record start taken into user space
    std::size_t smallLen = 0;
    std::error_code ec;

    for (;;) {
        if (!blind && recordLeft == 0) {
            if (smallLen == 0) {
                std::array<uint8_t, kHeader> h{};
                const ssize_t got = ::recv(fd, h.data(), h.size(), MSG_PEEK | MSG_DONTWAIT);
                if (got == static_cast<ssize_t>(kHeader) && !alertShaped(h.data())) {
                    auto len = bodyLength(h.data());
                    if (len)
                        recordLeft = kHeader + *len;
                    else
                        blind = true;
                    continue;
                }
                if (got == 0) break;
                if (got < 0) {
                    if (errno == EINTR) continue;
                    if (errno != EAGAIN) co_return systemError("receive");
                    if (!co_await drainPipe(pipe, to, inPipe, moved))
                        co_return makeError("send failed");
                    inPipe = 0;
                    co_await socket().async_wait(tcp::socket::wait_read,
                                                 redirect_error(use_awaitable, ec));
                    if (ec) co_return makeError("receive: " + ec.message());
                    continue;
                }
                // Part of a header, or an alert-shaped record: what went before leaves first.
                if (!co_await drainPipe(pipe, to, inPipe, moved))
                    co_return makeError("send failed");
                inPipe = 0;
            }
            const std::size_t need =
                smallLen >= kHeader && alertShaped(small.data()) ? kAlert : kHeader;
            const ssize_t got = ::recv(fd, small.data() + smallLen, need - smallLen, MSG_DONTWAIT);
            if (got == 0) break;
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) co_return systemError("receive");
                co_await socket().async_wait(tcp::socket::wait_read,
                                             redirect_error(use_awaitable, ec));
                if (ec) co_return makeError("receive: " + ec.message());
                continue;
            }
            smallLen += static_cast<std::size_t>(got);
            if (smallLen < kHeader) continue;
            if (alertShaped(small.data())) {
                if (smallLen < kAlert) continue;
                if (tunnel_->connection().wouldBeCloseNotify(small)) {
                    // The server is closing: nothing of the destination's comes after it.
                    droppedOuterClose_ = true;
                    ended_ = true;
                    co_return std::nullopt;
                }
            } else if (auto len = bodyLength(small.data())) {
                recordLeft = *len;
            } else {
                blind = true;
            }
            co_await asio::async_write(to, asio::buffer(small.data(), smallLen),
                                       redirect_error(use_awaitable, ec));
            if (ec) co_return makeError("send: " + ec.message());
            moved(smallLen);
            smallLen = 0;
            continue;
        }

        const std::size_t want = blind ? kSplicePipeSize : std::min(recordLeft, kSplicePipeSize);
        const ssize_t n =
            ::splice(fd, nullptr, pipe.writer(), nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            inPipe += static_cast<std::size_t>(n);
            if (!blind) recordLeft -= static_cast<std::size_t>(n);
            if (inPipe >= kPipeBatch || blind) {
                if (!co_await drainPipe(pipe, to, inPipe, moved))
                    co_return makeError("send failed");
                inPipe = 0;
            }
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return systemError("receive");
        if (!co_await drainPipe(pipe, to, inPipe, moved)) co_return makeError("send failed");
        inPipe = 0;
        co_await socket().async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, ec));
        if (ec) co_return makeError("receive: " + ec.message());
    }

    ended_ = true;
    if (!co_await drainPipe(pipe, to, inPipe, moved)) co_return makeError("send failed");
    if (smallLen > 0) {
        co_await asio::async_write(to, asio::buffer(small.data(), smallLen),
                                   redirect_error(use_awaitable, ec));
        if (ec) co_return makeError("send: " + ec.message());
        moved(smallLen);
    }
    co_return std::nullopt;
}

}  // namespace tarvik::proxy
