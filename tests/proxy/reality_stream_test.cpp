// The REALITY stream's record path over a real loopback socket, with libssl as the server:
// a batch of records far larger than the socket buffers leaves in one write that the kernel
// takes piece by piece, while the server's key update arrives on the other direction and its
// answer is queued behind the batch in flight.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

#include "common/unique_fd.h"
#include "proxy/stream/reality_stream.h"
#include "tests/reality/openssl_server.h"

namespace tarvik::proxy {
namespace {

using asio::ip::tcp;

// Well under the batch, so that the kernel takes it in many pieces; not so small that the loopback
// window falls under a segment and TCP waits on its persist timer.
constexpr int kSmallBuffer = 64 * 1024;
constexpr std::size_t kBatch = 4 * 1024 * 1024 + 5;  // 257 records, the last of 5 bytes

std::vector<uint8_t> pattern(std::size_t n) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), static_cast<uint8_t>(n));
    return v;
}

bool sendAll(int fd, std::span<const uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

TEST(RealityStream, PartlyTakenBatchWithAKeyUpdateInFlight) {
    testkit::OpensslServer server("TLS_AES_128_GCM_SHA256");
    tls::ClientConnection client(testkit::helloForOpenssl(),
                                 [](const tls::ServerEvidence&) -> Status { return std::nullopt; });
    ASSERT_TRUE(testkit::connectInMemory(server, client));

    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket ours(io);
    ours.connect(acceptor.local_endpoint());
    UniqueFd peer(::accept(acceptor.native_handle(), nullptr, nullptr));
    ASSERT_TRUE(peer.valid());
    ::setsockopt(ours.native_handle(), SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
    timeval timeout{30, 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    const auto batch = pattern(kBatch);
    const std::vector<uint8_t> after = {'a', 'f', 't', 'e', 'r'};
    std::vector<uint8_t> expected = batch;
    expected.insert(expected.end(), after.begin(), after.end());

    // The server reads in small pieces; after the first of them it asks for a key update and
    // sends a few bytes under its new key.
    std::vector<uint8_t> got;
    std::thread serverSide([&] {
        std::vector<uint8_t> buf(16384);
        bool asked = false;
        while (got.size() < expected.size()) {
            const ssize_t n = ::recv(peer.get(), buf.data(), buf.size(), 0);
            if (n <= 0) return;
            server.receive({buf.data(), static_cast<std::size_t>(n)});
            const auto plain = server.readAll();
            got.insert(got.end(), plain.begin(), plain.end());
            if (!asked && !got.empty()) {
                asked = true;
                server.keyUpdate(true);
                const std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'};
                server.write(ping);
                if (!sendAll(peer.get(), server.send())) return;
            }
        }
    });

    auto stream = std::make_shared<RealityStream>(std::move(ours), std::move(client));
    std::atomic<bool> pinged = false;
    bool batchSent = false;
    std::optional<Error> failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::vector<uint8_t> down;
            while (down.size() < 4) {
                auto more = co_await stream->receive(down);
                if (!more || !*more) {
                    failure = more ? makeError("stream ended") : more.error();
                    co_return;
                }
            }
            EXPECT_EQ(std::string(down.begin(), down.end()), "ping");
            pinged = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            if (auto err = co_await stream->send(batch)) {
                failure = err;
                co_return;
            }
            batchSent = true;
            // The key update answer is queued by now (bounded wait for the other coroutine).
            asio::steady_timer tick(io);
            for (int i = 0; i < 30000 && !pinged; ++i) {
                tick.expires_after(std::chrono::milliseconds(1));
                co_await tick.async_wait(asio::use_awaitable);
            }
            if (!pinged) {
                failure = makeError("no ping");
                co_return;
            }
            if (auto err = co_await stream->send(after)) failure = err;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(60));
    stream->shutdownSend();
    serverSide.join();

    ASSERT_FALSE(failure) << failure->text;
    EXPECT_TRUE(batchSent);
    EXPECT_TRUE(pinged);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the server decrypted other bytes than were sent";
}

}  // namespace
}  // namespace tarvik::proxy
