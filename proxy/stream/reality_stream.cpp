#include "proxy/stream/reality_stream.h"

#include <asio.hpp>
#include <string>

#include "proxy/limits.h"

namespace tarvik::proxy {

using asio::redirect_error;
using asio::use_awaitable;

RealityStream::RealityStream(asio::ip::tcp::socket socket, tls::ClientConnection tls)
    : socket_(std::move(socket)), tls_(std::move(tls)), readBuf_(kTunnelReadMin) {}

asio::awaitable<Status> RealityStream::handshake() {
    for (;;) {
        if (tls_.handshakeDone()) co_return std::nullopt;
        std::error_code ec;
        if (!tls_.output().empty()) {
            sendBuf_.assign(tls_.output().begin(), tls_.output().end());
            tls_.consumeOutput(sendBuf_.size());
            co_await asio::async_write(socket_, asio::buffer(sendBuf_),
                                       redirect_error(use_awaitable, ec));
            if (ec) co_return makeError("reality: send: " + ec.message());
        }
        std::size_t n = co_await socket_.async_read_some(asio::buffer(readBuf_),
                                                         redirect_error(use_awaitable, ec));
        if (ec == asio::error::eof)
            co_return makeError("reality: server closed the connection during the handshake");
        if (ec) co_return makeError("reality: receive: " + ec.message());
        tls_.feed({readBuf_.data(), n});
        if (auto err = tls_.advance()) co_return err;
    }
}

asio::awaitable<Status> RealityStream::send(std::span<const uint8_t> data) {
    if (auto err = tls_.write(data)) co_return err;
    // Copied out because a receive may queue a key update answer while these bytes travel.
    sendBuf_.assign(tls_.output().begin(), tls_.output().end());
    tls_.consumeOutput(sendBuf_.size());
    std::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(sendBuf_), redirect_error(use_awaitable, ec));
    if (ec) co_return makeError("send: " + ec.message());
    co_return std::nullopt;
}

asio::awaitable<Result<bool>> RealityStream::receive(std::vector<uint8_t>& out) {
    const std::size_t before = out.size();
    for (;;) {
        auto r = tls_.read();
        if (!r) co_return r.error();
        switch (r->kind) {
            case tls::ReadResult::Kind::Data:
                // Empty records are the server's camouflage: skipped, never an end.
                out.insert(out.end(), r->data.begin(), r->data.end());
                continue;
            case tls::ReadResult::Kind::Eof:
                co_return out.size() > before;
            case tls::ReadResult::Kind::NeedMore:
                break;
        }
        if (out.size() > before) co_return true;
        // Only now more bytes: the connection buffers about one read, never a backlog.
        std::error_code ec;
        std::size_t n = co_await socket_.async_read_some(asio::buffer(readBuf_),
                                                         redirect_error(use_awaitable, ec));
        if (ec == asio::error::eof) co_return false;
        if (ec) co_return makeError("receive: " + ec.message());
        tls_.feed({readBuf_.data(), n});
        if (n == readBuf_.size() && n < kTunnelReadMax && readGrowth_.grow(n, 2 * n))
            readBuf_.resize(2 * n);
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
