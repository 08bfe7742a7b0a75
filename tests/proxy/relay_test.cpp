// The relay skeleton with a client stream that is not a TCP socket: nothing can be spliced, so
// both directions go through user space, with the same ordering, half-closes and counters as
// the kernel path.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "proxy/relay/relay.h"
#include "tests/proxy/net_util.h"

namespace tarvik::proxy {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using asio::local::stream_protocol;

// One end of a UNIX socket pair as the client's stream.
class LocalEnd final : public StreamEnd {
  public:
    explicit LocalEnd(stream_protocol::socket s) : s_(std::move(s)) {}

    asio::any_io_executor executor() override { return s_.get_executor(); }
    asio::awaitable<void> waitReadable(std::error_code& ec) override {
        return s_.async_wait(stream_protocol::socket::wait_read, redirect_error(use_awaitable, ec));
    }
    asio::awaitable<std::size_t> readSome(std::span<uint8_t> into, std::error_code& ec) override {
        return s_.async_read_some(asio::buffer(into.data(), into.size()),
                                  redirect_error(use_awaitable, ec));
    }
    asio::awaitable<std::size_t> write(std::span<const uint8_t> data,
                                       std::error_code& ec) override {
        return asio::async_write(s_, asio::buffer(data.data(), data.size()),
                                 redirect_error(use_awaitable, ec));
    }
    void cancel() override {
        std::error_code ignored;
        s_.cancel(ignored);
    }
    void shutdownSend() override {
        std::error_code ignored;
        s_.shutdown(stream_protocol::socket::shutdown_send, ignored);
    }
    void close() override {
        std::error_code ignored;
        s_.close(ignored);
    }
    std::chrono::milliseconds quietFor() override { return {}; }

  private:
    stream_protocol::socket s_;
};

TEST(RelayOverAStream, CarriesBothWaysThroughUserSpaceAndPassesTheHalfCloses) {
    testing::TcpEcho echo;
    asio::io_context io;
    std::atomic<int64_t> up{0};
    std::atomic<int64_t> down{0};

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd app(pair[0]);
    const timeval bound{20, 0};  // every wait below is for something due at once
    ::setsockopt(app.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(app.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    stream_protocol::socket near(io);
    near.assign(stream_protocol(), pair[1]);
    asio::ip::tcp::socket remote(io);
    remote.connect({asio::ip::address_v4::loopback(), echo.port()});

    // What the client sent with its handshake goes first.
    const std::string pending = "hello";
    startRelay(std::make_unique<LocalEnd>(std::move(near)), std::move(remote),
               {reinterpret_cast<const uint8_t*>(pending.data()), pending.size()}, {&up, &down},
               ConnectionSlot{}, std::chrono::minutes(5));
    std::thread loop([&io] { io.run_for(std::chrono::seconds(30)); });

    EXPECT_EQ(testing::recvExactly(app.get(), pending.size()), pending);
    // More than the read buffer's largest size, so that it grows and is reused; the client
    // half-closes right behind its last byte, and the echo must still come back whole.
    std::string big(1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 7);
    std::thread writer([&] {
        testing::sendAll(app.get(), big);
        ::shutdown(app.get(), SHUT_WR);
    });
    EXPECT_EQ(testing::recvExactly(app.get(), big.size()), big);
    std::string rest;
    EXPECT_TRUE(testing::waitClosed(app.get(), &rest));  // the echo's FIN, passed on
    EXPECT_EQ(rest, "");
    writer.join();
    loop.join();

    // Both directions ended and the relay let go of everything: the loop ran out of work.
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(up.load(), static_cast<int64_t>(pending.size() + big.size()));
    EXPECT_EQ(down.load(), static_cast<int64_t>(pending.size() + big.size()));
}

}  // namespace
}  // namespace tarvik::proxy
