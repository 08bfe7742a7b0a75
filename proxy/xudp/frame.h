// Mux.Cool frames as XUDP uses them: one UDP association per VLESS connection, session 0.
// Frame: u16 meta_len, meta (u16 session, u8 status, u8 option, status-specific part), then
// when the option has Data: u16 data_len, data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "proxy/xudp/address.h"

namespace tarvik::xudp {

using GlobalId = std::array<uint8_t, 8>;

enum class FrameStatus : uint8_t { New = 1, Keep = 2, End = 3, KeepAlive = 4 };
inline constexpr uint8_t kOptionData = 0x01;
inline constexpr uint8_t kOptionError = 0x02;
inline constexpr uint8_t kNetworkTcp = 0x01;
inline constexpr uint8_t kNetworkUdp = 0x02;

inline constexpr std::size_t kMaxMeta = 512;
inline constexpr std::size_t kMaxData = 8192;
// The largest datagram we send, with the margin the reference client keeps.
inline constexpr std::size_t kMaxPayload = kMaxData - 666;

// The client's side of one association. The first packet opens the session with its
// destination; later ones name their own destination only when given one.
class ClientEncoder {
  public:
    explicit ClientEncoder(std::optional<GlobalId> id = std::nullopt) : id_(id) {}

    Status appendPacket(Bytes& out, std::span<const uint8_t> payload, const Destination* to);
    void appendKeepAlive(Bytes& out) const;
    void appendEnd(Bytes& out, bool error = false) const;

  private:
    bool opened_ = false;
    std::optional<GlobalId> id_;
};

struct Frame {
    uint16_t session = 0;
    FrameStatus status = FrameStatus::Keep;
    uint8_t option = 0;
    uint8_t network = 0;  // 0 when the frame names none
    std::optional<Destination> address;
    std::optional<GlobalId> globalId;  // New frames only
    Bytes data;                        // present when option has Data
};

// Takes whole frames off a byte stream. Everything is bounded: a frame can never need more
// than 2 + kMaxMeta + 2 + kMaxData bytes, so the buffer stays below that when next() is
// called after every feed().
class Decoder {
  public:
    void feed(std::span<const uint8_t> bytes) {
        buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    }
    // nullopt: feed more.
    Result<std::optional<Frame>> next();
    std::size_t buffered() const { return buf_.size() - pos_; }

  private:
    Bytes buf_;
    std::size_t pos_ = 0;
};

// What the client makes of a frame from the server.
struct Packet {
    enum class Kind { Data, KeepAlive, End };
    Kind kind = Kind::Data;
    std::optional<Destination> source;  // Data: where the reply came from, when the server says
    Bytes payload;
    bool error = false;  // End: the server flagged an error
};
Packet toClientPacket(Frame frame);

}  // namespace tarvik::xudp
