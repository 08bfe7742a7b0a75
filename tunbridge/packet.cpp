/*
 * Classifies raw IP packets and builds UDP ones. parsePacket picks parse4 or parse6 by the version
 * nibble; these check the header's lengths against the buffer and find the transport header, and
 * transport then reads the ports and, for UDP, the payload. A failed check ends the parse with a
 * packet carrying just the reason. In the other direction buildUdp writes into the caller's
 * buffer. No state is kept, but a parsed payload points into the input, which must outlive it.
 */
#include "tunbridge/packet.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/bytes.h"

namespace tarvik::tunbridge {
namespace {

constexpr size_t kIp4Header = 20, kIp6Header = 40, kUdpHeader = 8, kTcpHeader = 20;
constexpr int kMaxExtensionHeaders = 8;

Packet dropped(Drop why) {
    Packet p;
    p.drop = why;
    return p;
}

// Ports and, for UDP, the payload; the IP part is already filled in.
Packet transport(Packet p, std::span<const uint8_t> data) {
    // Both callers have ensured ipHeaderLen <= totalLen <= data.size(), so the subtraction can't
    // wrap. Bytes past totalLen are left out.
    auto l4 = data.subspan(p.ipHeaderLen, p.totalLen - p.ipHeaderLen);
    if (p.proto == L4::Tcp) {
        if (l4.size() < kTcpHeader) return dropped(Drop::Truncated);
        // The upper nibble counts 32-bit words: 0x50 gives 5 * 4 = 20 bytes, a header without
        // options.
        size_t off = static_cast<size_t>(l4[12] >> 4) * 4;
        if (off < kTcpHeader || off > l4.size()) return dropped(Drop::BadLength);
    } else if (p.proto == L4::Udp) {
        if (l4.size() < kUdpHeader) return dropped(Drop::Truncated);
        size_t len = loadBe16(&l4[4]);
        if (len < kUdpHeader || len > l4.size()) return dropped(Drop::BadLength);
        // The UDP length decides where the payload ends, even if more bytes follow; a length of 8
        // gives an empty payload.
        p.payload = l4.subspan(kUdpHeader, len - kUdpHeader);
    } else {
        return dropped(Drop::Unsupported);
    }
    p.srcPort = loadBe16(&l4[0]);
    p.dstPort = loadBe16(&l4[2]);
    return p;
}

Packet parse4(std::span<const uint8_t> data) {
    if (data.size() < kIp4Header) return dropped(Drop::Truncated);
    Packet p;
    p.ipHeaderLen = static_cast<size_t>(data[0] & 0x0f) * 4;
    p.totalLen = loadBe16(&data[2]);
    if (p.ipHeaderLen < kIp4Header || p.ipHeaderLen > data.size()) return dropped(Drop::BadLength);
    if (p.totalLen < p.ipHeaderLen || p.totalLen > data.size()) return dropped(Drop::BadLength);
    uint16_t frag = loadBe16(&data[6]);
    // Both tests are needed: a first fragment has offset 0 but the more-fragments bit set, a last
    // one the reverse. Don't-fragment alone (0x4000) passes.
    if ((frag & 0x2000) != 0 || (frag & 0x1fff) != 0) return dropped(Drop::Fragment);
    p.proto = data[9] == 6 ? L4::Tcp : data[9] == 17 ? L4::Udp : L4::Other;
    // The other 12 bytes stay zero, which the defaulted IpAddr comparison relies on.
    std::memcpy(p.src.bytes.data(), &data[12], 4);
    std::memcpy(p.dst.bytes.data(), &data[16], 4);
    return transport(p, data);
}

Packet parse6(std::span<const uint8_t> data) {
    if (data.size() < kIp6Header) return dropped(Drop::Truncated);
    Packet p;
    // The IPv6 length field leaves out the fixed 40-byte header.
    p.totalLen = kIp6Header + loadBe16(&data[4]);
    if (p.totalLen > data.size()) return dropped(Drop::BadLength);
    p.src.v6 = p.dst.v6 = true;
    std::memcpy(p.src.bytes.data(), &data[8], 16);
    std::memcpy(p.dst.bytes.data(), &data[24], 16);
    uint8_t next = data[6];
    size_t off = kIp6Header;
    for (int i = 0;; ++i) {
        if (next == 6 || next == 17) break;
        if (next == 44) return dropped(Drop::Fragment);
        bool extension = next == 0 || next == 43 || next == 60;
        // Eight extension headers are walked; a ninth is refused, which bounds the work per
        // packet.
        if (!extension || i == kMaxExtensionHeaders) return dropped(Drop::Unsupported);
        if (off + 8 > p.totalLen) return dropped(Drop::Truncated);
        // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 1 means 16.
        size_t len = (static_cast<size_t>(data[off + 1]) + 1) * 8;
        next = data[off];
        off += len;
        if (off > p.totalLen) return dropped(Drop::BadLength);
    }
    p.proto = next == 6 ? L4::Tcp : L4::Udp;
    p.ipHeaderLen = off;
    return transport(p, data);
}

}  // namespace

IpAddr IpAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IpAddr ip;
    ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
    return ip;
}

std::string IpAddr::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

std::string Endpoint::text() const {
    auto a = addr.text();
    return (addr.v6 ? "[" + a + "]" : a) + ":" + std::to_string(port);
}

const char* dropName(Drop d) {
    switch (d) {
        case Drop::None:
            return "none";
        case Drop::Truncated:
            return "truncated";
        case Drop::BadLength:
            return "bad length";
        case Drop::BadVersion:
            return "bad version";
        case Drop::Fragment:
            return "fragment";
        case Drop::Unsupported:
            return "unsupported";
    }
    return "?";
}

Packet parsePacket(std::span<const uint8_t> data) {
    if (data.empty()) return dropped(Drop::Truncated);
    switch (data[0] >> 4) {
        case 4:
            return parse4(data);
        case 6:
            return parse6(data);
        default:
            return dropped(Drop::BadVersion);
    }
}

// Spans can be chained through sum, but only the last may have an odd size, since its final byte
// is padded as a high byte: 01 02 03 sums to 0x0102 + 0x0300 = 0x0402.
uint32_t sumBytes(std::span<const uint8_t> data, uint32_t sum) {
    uint64_t acc = sum;
    size_t i = 0;
    for (; i + 1 < data.size(); i += 2) acc += loadBe16(&data[i]);
    if (i < data.size()) acc += static_cast<uint32_t>(data[i]) << 8;
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint32_t>(acc);
}

uint16_t foldChecksum(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

size_t buildUdp(const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> payload,
                std::span<uint8_t> out) {
    if (src.addr.v6 != dst.addr.v6) return 0;
    size_t ipLen = src.addr.v6 ? kIp6Header : kIp4Header;
    size_t udpLen = kUdpHeader + payload.size();
    size_t total = ipLen + udpLen;
    // IPv4's length field includes its header, so the payload tops out at 65535 - 28 = 65507
    // bytes; for IPv6 it is 65527.
    if (udpLen > 0xffff || total > out.size() || (!src.addr.v6 && total > 0xffff)) return 0;

    uint8_t* ip = out.data();
    uint8_t* udp = ip + ipLen;
    // Also zeroes the checksum fields, which must be zero while they are summed.
    std::memset(ip, 0, ipLen + kUdpHeader);
    if (src.addr.v6) {
        ip[0] = 0x60;
        storeBe16(&ip[4], static_cast<uint16_t>(udpLen));
        ip[6] = 17;
        ip[7] = 64;
        std::memcpy(&ip[8], src.addr.bytes.data(), 16);
        std::memcpy(&ip[24], dst.addr.bytes.data(), 16);
    } else {
        ip[0] = 0x45;
        storeBe16(&ip[2], static_cast<uint16_t>(total));
        ip[6] = 0x40;  // don't fragment
        ip[8] = 64;
        ip[9] = 17;
        std::memcpy(&ip[12], src.addr.bytes.data(), 4);
        std::memcpy(&ip[16], dst.addr.bytes.data(), 4);
        // Comes after the other IPv4 header fields, since it covers them all.
        storeBe16(&ip[10], foldChecksum(sumBytes({ip, kIp4Header})));
    }
    storeBe16(&udp[0], src.port);
    storeBe16(&udp[2], dst.port);
    storeBe16(&udp[4], static_cast<uint16_t>(udpLen));
    if (!payload.empty()) std::memcpy(udp + kUdpHeader, payload.data(), payload.size());

    // Pseudo-header: addresses, protocol, UDP length.
    uint32_t sum = sumBytes(src.addr.span());
    sum = sumBytes(dst.addr.span(), sum);
    sum += 17 + static_cast<uint32_t>(udpLen);
    uint16_t check = foldChecksum(sumBytes({udp, udpLen}, sum));
    // In UDP a zero checksum means none was computed, so a computed zero is sent as 0xffff, its
    // equal in one's complement.
    storeBe16(&udp[6], check == 0 ? 0xffff : check);
    return total;
}

}  // namespace tarvik::tunbridge
