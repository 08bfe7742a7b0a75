// The app side of the device for in-process tests: a SOCK_SEQPACKET pair stands in for the TUN
// device, and a scripted TCP endpoint builds and reads segments by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tunbridge/packet.h"

namespace tarvik::tunbridge::test {

class PacketPipe {
  public:
    PacketPipe();
    ~PacketPipe();
    int bridgeEnd() const { return fds_[1]; }
    void send(std::span<const uint8_t> packet);
    std::optional<std::vector<uint8_t>> recv(int timeoutMs);

  private:
    int fds_[2] = {-1, -1};
};

enum : uint8_t { kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10 };

struct TcpSeg {
    Endpoint src, dst;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t window = 0;
    std::vector<uint8_t> payload;
    std::optional<uint16_t> mss;
    std::optional<uint8_t> wscale;
};

std::vector<uint8_t> buildTcp(const TcpSeg& s);
std::optional<TcpSeg> parseTcp(std::span<const uint8_t> packet);

class TcpPeer {
  public:
    TcpPeer(PacketPipe& pipe, Endpoint app, Endpoint remote)
        : pipe_(pipe), app_(app), remote_(remote) {}

    // Three-way handshake; the SYN-ACK, or nothing when none came.
    std::optional<TcpSeg> connect();
    void send(std::span<const uint8_t> data);  // one segment
    void sendFin();
    // The next segment of this flow (others are skipped); acknowledges any payload and FIN.
    std::optional<TcpSeg> next(int timeoutMs);
    // Payload until the remote's FIN (true) or a reset/timeout (false).
    bool readToFin(std::string& out, int timeoutMs);

    uint32_t sndNxt = 1000, rcvNxt = 0;
    uint32_t ackedByRemote = 0;  // highest ack seen
    uint32_t remoteWindow = 0;   // scaled
    uint8_t remoteScale = 0;
    // The window field of our segments after the SYN (scaled by 2^7 on the remote's side).
    uint16_t window = 65535;

  private:
    void ack();
    PacketPipe& pipe_;
    Endpoint app_, remote_;
};

}  // namespace tarvik::tunbridge::test
