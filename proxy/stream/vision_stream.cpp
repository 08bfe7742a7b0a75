#include "proxy/stream/vision_stream.h"

#include <asio.hpp>
#include <string>
#include <utility>

#include "proxy/limits.h"

namespace tarvik::proxy {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;

}  // namespace

VisionStream::VisionStream(std::shared_ptr<RealityStream> tunnel, const vless::Uuid& user,
                           std::vector<uint8_t> request, Payload payload)
    : tunnel_(std::move(tunnel)),
      payload_(payload),
      request_(std::move(request)),
      writer_(user, state_),
      outer_(tunnel_->connection()),
      reader_(user, state_, outer_) {}

bool VisionStream::uplinkRaw() const {
    return uplinkRaw_;
}
bool VisionStream::downlinkRaw() const {
    return reader_.raw();
}

asio::awaitable<Status> VisionStream::send(std::span<const uint8_t> data) {
    if (uplinkRaw_) co_return co_await sendRaw(data);

    std::vector<uint8_t> plain;
    if (!requestSent_) {
        plain = std::move(request_);
        request_ = {};
        requestSent_ = true;
        // XUDP has no camouflage frame: its header waits alone until the first datagram.
        if (payload_ == Payload::Udp && data.empty()) co_return co_await sendTls(plain);
    } else if (data.empty()) {
        co_return std::nullopt;
    }

    if (writer_.mode() == vision::UplinkWriter::Mode::Plain) {
        if (plain.empty()) co_return co_await sendTls(data);
        plain.insert(plain.end(), data.begin(), data.end());
        co_return co_await sendTls(plain);
    }
    auto out = writer_.write(data);
    if (plain.empty()) {
        plain = std::move(out.tls);
    } else {
        plain.insert(plain.end(), out.tls.begin(), out.tls.end());
    }
    if (auto err = co_await sendTls(plain)) co_return err;
    // The record with the direct frame is on the wire in full: from here on the bytes are the
    // inner connection's own, straight on the socket.
    if (out.switchToRaw) uplinkRaw_ = true;
    co_return std::nullopt;
}

asio::awaitable<Status> VisionStream::sendTls(std::span<const uint8_t> plain) {
    // The reader saw the server's close_notify: nothing more goes up.
    if (!tunnel_->connection().handshakeDone())
        co_return makeError("send: the server closed the connection");
    // Everything queued goes, our handshake Finished with the first request included.
    co_return co_await tunnel_->send(plain);
}

asio::awaitable<Status> VisionStream::sendRaw(std::span<const uint8_t> data) {
    std::error_code ec;
    co_await asio::async_write(socket(), asio::buffer(data.data(), data.size()),
                               redirect_error(use_awaitable, ec));
    if (ec) co_return makeError("send: " + ec.message());
    co_return std::nullopt;
}

asio::awaitable<Result<bool>> VisionStream::receive(std::vector<uint8_t>& out) {
    for (;;) {
        if (ended_) co_return false;
        auto event = reader_.read(out);
        if (!event) co_return event.error();
        if (*event == vision::DownlinkReader::Event::Data) co_return true;
        if (*event == vision::DownlinkReader::Event::Eof) {
            ended_ = true;
            co_return false;
        }
        if (socketEof_) co_return makeError("vision: stream ended early");

        if (reader_.holdingTail()) {
            // An alert-shaped record with nothing behind it yet: the destination's, or the
            // server's outer close_notify before its FIN. The outer read key tells them apart.
            if (tunnel_->connection().wouldBeCloseNotify(reader_.heldTail())) {
                reader_.dropTail();
            } else {
                reader_.flushTail();
            }
            continue;
        }
        std::error_code ec;
        if (reader_.feedsOuter()) {
            // Still inside the outer TLS: straight into its record buffer, no copy on the way.
            tls::ClientConnection& tls = tunnel_->connection();
            const auto room = tls.receiveSpace(readSize_);
            std::size_t n = co_await socket().async_read_some(
                asio::buffer(room.data(), room.size()), redirect_error(use_awaitable, ec));
            if (!onRead(ec, n == room.size())) continue;
            if (ec) co_return makeError("receive: " + ec.message());
            tls.received(n);
            continue;
        }
        if (readBuf_.empty()) {
            // Idle connections hold no read buffer.
            co_await socket().async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, ec));
            if (ec) co_return makeError("receive: " + ec.message());
        }
        if (readBuf_.size() != readSize_) readBuf_.resize(readSize_);
        std::size_t n = co_await socket().async_read_some(asio::buffer(readBuf_),
                                                          redirect_error(use_awaitable, ec));
        if (!onRead(ec, n == readBuf_.size())) continue;
        if (ec) co_return makeError("receive: " + ec.message());
        reader_.feed({readBuf_.data(), n});
    }
}

bool VisionStream::onRead(const std::error_code& ec, bool filled) {
    if (ec == asio::error::eof) {
        socketEof_ = true;
        reader_.endOfStream();
        return false;
    }
    if (!ec && filled && readSize_ < kTunnelReadMax && readGrowth_.grow(readSize_, 2 * readSize_))
        readSize_ *= 2;
    return true;
}

}  // namespace tarvik::proxy
