#include "tcp_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace tarvik::tunbridge::test {
namespace {

void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x);
}
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    put16(v, at, static_cast<uint16_t>(x >> 16));
    put16(v, at + 2, static_cast<uint16_t>(x));
}
uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}

}  // namespace

PacketPipe::PacketPipe() {
    // SEQPACKET keeps message boundaries: one send is one packet, as on a tun device. This class
    // uses fds_[0]; the other end is for the bridge.
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_);
}

PacketPipe::~PacketPipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
}

void PacketPipe::send(std::span<const uint8_t> packet) {
    for (int i = 0; i < 1000; ++i) {  // the bridge drains quickly; bounded wait when full
        // Only a full socket is retried, for about ten seconds at most; after that, or on another
        // error, the packet is dropped without notice.
        if (::send(fds_[0], packet.data(), packet.size(), 0) >= 0 || errno != EAGAIN) return;
        pollfd p{fds_[0], POLLOUT, 0};
        poll(&p, 1, 10);
    }
}

std::optional<std::vector<uint8_t>> PacketPipe::recv(int timeoutMs) {
    pollfd p{fds_[0], POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    // Larger than the biggest IP packet with a 16-bit length field (65575 bytes for IPv6), so none
    // is cut short.
    std::vector<uint8_t> buf(70000);
    ssize_t n = ::recv(fds_[0], buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

std::vector<uint8_t> buildTcp(const TcpSeg& s) {
    std::vector<uint8_t> opts;
    if (s.mss)
        opts.insert(opts.end(),
                    {2, 4, static_cast<uint8_t>(*s.mss >> 8), static_cast<uint8_t>(*s.mss)});
    // The leading 1 is a no-op that pads the 3-byte window scale option to 4. The loop below pads
    // likewise, because the header length is counted in 32-bit words.
    if (s.wscale) opts.insert(opts.end(), {1, 3, 3, *s.wscale});
    while (opts.size() % 4) opts.push_back(1);
    size_t ipLen = s.src.addr.v6 ? 40 : 20;
    size_t tcpLen = 20 + opts.size() + s.payload.size();
    std::vector<uint8_t> p(ipLen + tcpLen, 0);
    if (s.src.addr.v6) {
        p[0] = 0x60;
        // IPv6 counts only what follows its 40-byte header; the IPv4 field below counts the header
        // as well.
        put16(p, 4, static_cast<uint16_t>(tcpLen));
        p[6] = 6, p[7] = 64;
        std::memcpy(&p[8], s.src.addr.bytes.data(), 16);
        std::memcpy(&p[24], s.dst.addr.bytes.data(), 16);
    } else {
        p[0] = 0x45;
        put16(p, 2, static_cast<uint16_t>(p.size()));
        p[8] = 64, p[9] = 6;
        std::memcpy(&p[12], s.src.addr.bytes.data(), 4);
        std::memcpy(&p[16], s.dst.addr.bytes.data(), 4);
        // Comes last in this branch: the sum covers the finished header, with the checksum field
        // itself still zero.
        put16(p, 10, foldChecksum(sumBytes({p.data(), 20})));
    }
    size_t t = ipLen;
    put16(p, t, s.src.port);
    put16(p, t + 2, s.dst.port);
    put32(p, t + 4, s.seq);
    put32(p, t + 8, s.ack);
    // With MSS and window scale there are 8 option bytes: 28 / 4 = 7, stored in the high nibble as
    // 0x70.
    p[t + 12] = static_cast<uint8_t>((20 + opts.size()) / 4 << 4);
    p[t + 13] = s.flags;
    put16(p, t + 14, s.window);
    std::copy(opts.begin(), opts.end(), p.begin() + static_cast<long>(t + 20));
    std::copy(s.payload.begin(), s.payload.end(),
              p.begin() + static_cast<long>(t + 20 + opts.size()));
    uint32_t sum = sumBytes(s.src.addr.span());
    sum = sumBytes(s.dst.addr.span(), sum) + 6 + static_cast<uint32_t>(tcpLen);
    // Needs ports, options and payload in place and the checksum field still zero. The sum starts
    // from the pseudo-header: both addresses, protocol 6 and the TCP length.
    put16(p, t + 16, foldChecksum(sumBytes({p.data() + t, tcpLen}, sum)));
    return p;
}

// Gives nothing for a packet that is dropped, is not TCP or has a wrong checksum, so a caller sees
// such a segment as one that never came.
std::optional<TcpSeg> parseTcp(std::span<const uint8_t> packet) {
    Packet pk = parsePacket(packet);
    if (pk.drop != Drop::None || pk.proto != L4::Tcp) return std::nullopt;
    const uint8_t* t = packet.data() + pk.ipHeaderLen;
    size_t tcpLen = pk.totalLen - pk.ipHeaderLen;
    // Our checks hold the stack to correct output checksums.
    uint32_t sum = sumBytes(pk.src.span());
    sum = sumBytes(pk.dst.span(), sum) + 6 + static_cast<uint32_t>(tcpLen);
    if (foldChecksum(sumBytes({t, tcpLen}, sum)) != 0) return std::nullopt;
    TcpSeg s;
    s.src = {pk.src, pk.srcPort};
    s.dst = {pk.dst, pk.dstPort};
    s.seq = get32(t + 4);
    s.ack = get32(t + 8);
    s.flags = t[13];
    s.window = get16(t + 14);
    size_t off = static_cast<size_t>(t[12] >> 4) * 4;
    for (size_t i = 20; i < off;) {
        uint8_t kind = t[i];
        if (kind == 0) break;
        // A no-op is a single byte with no length after it.
        if (kind == 1) {
            ++i;
            continue;
        }
        uint8_t len = t[i + 1];
        // The length includes the kind and length bytes; a 0 would leave i in place and loop
        // forever.
        if (len < 2) break;
        if (kind == 2) s.mss = get16(t + i + 2);
        if (kind == 3) s.wscale = t[i + 2];
        i += len;
    }
    s.payload.assign(t + off, t + tcpLen);
    return s;
}

std::optional<TcpSeg> TcpPeer::connect() {
    // Offers an MSS of 1460 (1500 less 40 bytes of IPv4 and TCP headers) and window scale 7.
    // Scaling holds only if both SYNs carry the option.
    TcpSeg syn{app_, remote_, sndNxt, 0, kSyn, 65535, {}, 1460, 7};
    pipe_.send(buildTcp(syn));
    auto synAck = next(30'000);  // due at once; only a bridge that never answers waits this out
    if (!synAck || synAck->flags != (kSyn | kAck)) return std::nullopt;
    // A SYN takes up one sequence number on each side: a SYN-ACK with seq 1000 makes rcvNxt 1001.
    sndNxt += 1;
    rcvNxt = synAck->seq + 1;
    remoteScale = synAck->wscale.value_or(0);
    ack();
    return synAck;
}

void TcpPeer::ack() {
    TcpSeg a{app_, remote_, sndNxt, rcvNxt, kAck, window, {}, {}, {}};
    pipe_.send(buildTcp(a));
}

void TcpPeer::send(std::span<const uint8_t> data) {
    TcpSeg s{app_, remote_, sndNxt, rcvNxt, kAck | kPsh, window, {data.begin(), data.end()},
             {},   {}};
    pipe_.send(buildTcp(s));
    sndNxt += static_cast<uint32_t>(data.size());
}

void TcpPeer::sendFin() {
    TcpSeg s{app_, remote_, sndNxt, rcvNxt, kAck | kFin, window, {}, {}, {}};
    pipe_.send(buildTcp(s));
    sndNxt += 1;
}

// Returns the next segment of this connection, whatever it is: a bare ACK, a repeat or an RST
// counts too. Only data or a FIN that continues the stream moves rcvNxt and is acknowledged.
std::optional<TcpSeg> TcpPeer::next(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left < 0) return std::nullopt;
        auto pkt = pipe_.recv(static_cast<int>(left));  // 0: a last look without waiting
        if (!pkt) return std::nullopt;
        auto s = parseTcp(*pkt);
        if (!s || !(s->src == remote_) || !(s->dst == app_)) continue;
        if (s->flags & kAck) {
            // The signed difference survives wraparound: ack 5 after 0xfffffff0 is 21 ahead. While
            // ackedByRemote is 0, the first ack is taken whatever its value.
            if (static_cast<int32_t>(s->ack - ackedByRemote) > 0 || ackedByRemote == 0)
                ackedByRemote = s->ack;
            // The window in a SYN is never scaled. Later ones are: 512 with scale 7 means 65536
            // bytes.
            remoteWindow = static_cast<uint32_t>(s->window)
                           << ((s->flags & kSyn) ? 0 : remoteScale);
        }
        bool advance = false;
        if (!s->payload.empty() && s->seq == rcvNxt) {
            rcvNxt += static_cast<uint32_t>(s->payload.size());
            advance = true;
        }
        // Tested after the payload has moved rcvNxt, since a FIN comes after its segment's data:
        // seq 100 with 10 bytes gives 110, then 111 for the FIN.
        if ((s->flags & kFin) && s->seq + s->payload.size() == rcvNxt) {
            rcvNxt += 1;
            advance = true;
        }
        if (advance) ack();
        return s;
    }
}

bool TcpPeer::readToFin(std::string& out, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // Taken before next(), which moves rcvNxt past the segment it returns.
        uint32_t expected = rcvNxt;
        auto s = next(100);
        if (!s) continue;
        // A reset and a timeout both give false; what was received until then stays in out.
        if (s->flags & kRst) return false;
        if (s->seq == expected)
            out.append(s->payload.begin(), s->payload.end());  // not a retransmission
        if (s->flags & kFin) return true;
    }
    return false;
}

}  // namespace tarvik::tunbridge::test
