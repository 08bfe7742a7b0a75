#include "proxy/stream/reality_stream.h"

#include <asio.hpp>
#include <string>

#include "proxy/limits.h"

namespace tarvik::proxy {

using asio::redirect_error;
using asio::use_awaitable;

// The records of the largest relay read, with room for a request header and Vision's frames.
constexpr std::size_t kSendBufferKeep = kTunnelReadMax + kTunnelReadMax / 8;

RealityStream::RealityStream(asio::ip::tcp::socket socket, tls::ClientConnection tls)
    : socket_(std::move(socket)), tls_(std::move(tls)), readSize_(kTunnelRecordRead) {}

asio::awaitable<std::size_t> RealityStream::readSocket(std::error_code& ec) {
    const auto room = tls_.receiveSpace(readSize_);
    std::size_t n = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()),
                                                     redirect_error(use_awaitable, ec));
    if (ec) co_return 0;
    tls_.received(n);
    if (n == room.size() && readSize_ < kTunnelReadMax &&
        readGrowth_.grow(readSize_, 2 * readSize_))
        readSize_ *= 2;
    co_return n;
}

asio::awaitable<Status> RealityStream::sendQueued(std::span<const uint8_t> data) {
    // What the connection queued itself (our Finished, a key update answer) goes first.
    const auto queued = tls_.output();
    const std::size_t sealed = data.empty() ? 0 : tls::ClientConnection::sealedSize(data.size());
    const auto wire = sendBuf_.prepare(queued.size() + sealed);
    std::copy(queued.begin(), queued.end(), wire.begin());
    tls_.consumeOutput(queued.size());
    if (!data.empty()) {
        if (auto err = tls_.seal(data, wire.subspan(wire.size() - sealed))) co_return err;
    }
    std::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(wire.data(), wire.size()),
                               redirect_error(use_awaitable, ec));
    // A burst's buffer is not kept by a connection that goes quiet after it.
    if (sendBuf_.capacity() > kSendBufferKeep) sendBuf_.release();
    if (ec) co_return makeError("send: " + ec.message());
    co_return std::nullopt;
}

asio::awaitable<Status> RealityStream::handshake() {
    for (;;) {
        if (tls_.handshakeDone()) co_return std::nullopt;
        if (!tls_.output().empty()) {
            if (auto err = co_await sendQueued({})) co_return wrap("reality", *err);
        }
        std::error_code ec;
        co_await readSocket(ec);
        if (ec == asio::error::eof)
            co_return makeError("reality: server closed the connection during the handshake");
        if (ec) co_return makeError("reality: receive: " + ec.message());
        if (auto err = tls_.advance()) co_return err;
    }
}

asio::awaitable<Status> RealityStream::send(std::span<const uint8_t> data) {
    // Nothing to seal still says whether the connection may send at all.
    if (data.empty()) {
        if (auto err = tls_.write(data)) co_return err;
    }
    co_return co_await sendQueued(data);
}

asio::awaitable<Result<bool>> RealityStream::receive(std::vector<uint8_t>& out) {
    const std::size_t before = out.size();
    for (;;) {
        auto r = tls_.readInto(out);
        if (!r) co_return r.error();
        switch (r->kind) {
            case tls::ReadResult::Kind::Data:
                // Already on `out`. Empty records are the server's camouflage: skipped, never an
                // end.
                continue;
            case tls::ReadResult::Kind::Eof:
                co_return out.size() > before;
            case tls::ReadResult::Kind::NeedMore:
                break;
        }
        if (out.size() > before) co_return true;
        // Only now more bytes: the connection buffers about one read, never a backlog.
        std::error_code ec;
        co_await readSocket(ec);
        if (ec == asio::error::eof) co_return false;
        if (ec) co_return makeError("receive: " + ec.message());
    }
}

void RealityStream::shutdownSend() {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void RealityStream::close() {
    std::error_code ignored;
    socket_.close(ignored);
}

}  // namespace tarvik::proxy
