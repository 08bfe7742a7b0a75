// One VLESS connection with the Vision flow on a proven REALITY stream: the uplink padded into
// frames by the Vision writer (the request header and the first frame in one record), the
// downlink taken off frame by frame by the Vision reader. After a "direct" switch a direction
// runs on the TCP socket itself; callers that relay between sockets can then splice.
// One coroutine may send while another receives, on the same executor.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "proxy/limits.h"
#include "proxy/relay/buffer_growth.h"
#include "proxy/stream/reality_stream.h"
#include "proxy/stream/splice_end.h"
#include "proxy/vision/downlink_reader.h"
#include "proxy/vision/outer_tls.h"
#include "proxy/vision/traffic.h"
#include "proxy/vision/uplink_writer.h"
#include "proxy/vless/header.h"

namespace tarvik::proxy {

class VisionStream {
  public:
    enum class Payload {
        Tcp,  // inner traffic is a byte stream: camouflage frame, direct switch allowed
        Udp,  // XUDP frames: the header waits for the first datagram, never a direct switch
    };

    // `request` is the encoded VLESS header (flow set); `user` the uuid inside it.
    VisionStream(std::shared_ptr<RealityStream> tunnel, const vless::Uuid& user,
                 std::vector<uint8_t> request, Payload payload);
    VisionStream(const VisionStream&) = delete;
    VisionStream& operator=(const VisionStream&) = delete;

    // The first call sends the request header with the first frame (an empty `data` gives the
    // camouflage frame for Tcp, the header alone for Udp), all in one record; our handshake
    // Finished leaves in the same write. After the uplink has switched, writes go to the
    // socket raw.
    asio::awaitable<Status> send(std::span<const uint8_t> data);

    // Appends the next application bytes from the server (response header already removed).
    // True with data (never empty), false at the end of the stream.
    asio::awaitable<Result<bool>> receive(std::vector<uint8_t>& out);

    // Whether each direction now runs on the bare socket.
    bool uplinkRaw() const;
    bool downlinkRaw() const;
    asio::ip::tcp::socket& socket() { return tunnel_->socket(); }

    void shutdownSend() { tunnel_->shutdownSend(); }
    void close() { tunnel_->close(); }

    // The server's outer close_notify came after the downlink switch and was dropped.
    bool droppedOuterClose() const { return droppedOuterClose_ || reader_.droppedOuterClose(); }

    // The uplink is still framed and the inner traffic is TLS: a write of whole records ends
    // the padding (and goes raw under TLS 1.3), so a relay should cut its writes at records.
    bool uplinkWantsRecords() const {
        return state_.isTls && writer_.mode() == vision::UplinkWriter::Mode::Padding;
    }
    // Where to cut the next uplink bytes then: after the last inner record they complete.
    std::size_t uplinkRecordsPrefix(std::span<const uint8_t> next) const {
        return vision::uplinkRecordsPrefix(state_, next);
    }
    // The raw downlink with nothing held in user space: spliceDownlink() may take over.
    bool downlinkSettled() const { return !ended_ && reader_.rawSettled(); }
    // Moves the rest of the raw downlink to `to` with splice(2) until the server's end; the
    // server's trailing outer alert is dropped there too. Both sockets must be non-blocking.
    asio::awaitable<Status> spliceDownlink(SpliceEnd to, std::function<void(std::size_t)> moved);

  private:
    asio::awaitable<Status> sendTls(std::span<const uint8_t> plain);
    asio::awaitable<Status> sendRaw(std::span<const uint8_t> data);
    // After a socket read: false at the end of the stream (noted), else true; a read that
    // filled its room lets the next one be larger.
    bool onRead(const std::error_code& ec, bool filled);

    std::shared_ptr<RealityStream> tunnel_;
    Payload payload_;
    std::vector<uint8_t> request_;  // until the first send
    bool requestSent_ = false;
    bool uplinkRaw_ = false;

    vision::TrafficState state_;
    vision::UplinkWriter writer_;
    vision::ClientConnectionOuter outer_;
    vision::DownlinkReader reader_;

    std::vector<uint8_t> readBuf_;  // after the switch, allocated on the first raw bytes
    std::size_t readSize_ = kTunnelRecordRead;
    BufferGrowth readGrowth_;
    bool socketEof_ = false;
    bool ended_ = false;
    bool droppedOuterClose_ = false;  // by spliceDownlink
};

}  // namespace tarvik::proxy
