#include "tunbridge/vnet.h"

#include <cstring>

#include "common/bytes.h"

#include "tunbridge/packet.h"

namespace tarvik::tunbridge {
namespace {

// From linux/virtio_net.h, which does not compile as C++ (a member named "class").
constexpr uint8_t kNeedsCsum = 1;
constexpr uint8_t kGsoTcp4 = 1, kGsoTcp6 = 4;

void put16le(uint8_t* p, uint16_t v) {  // the legacy header is in host order (little endian here)
    std::memcpy(p, &v, 2);
}

}  // namespace

void vnetForOutput(uint8_t (&hdr)[kVnetHdrLen], std::span<const iovec> packet, int mtu) {
    std::memset(hdr, 0, sizeof hdr);
    if (packet.empty()) return;
    size_t total = 0;
    for (const auto& v : packet) total += v.iov_len;
    if (total <= static_cast<size_t>(mtu)) return;
    auto* ip = static_cast<uint8_t*>(packet[0].iov_base);
    size_t first = packet[0].iov_len;
    if (first < 20) return;
    bool v6 = (ip[0] >> 4) == 6;
    size_t ipLen = v6 ? 40 : static_cast<size_t>(ip[0] & 0x0f) * 4;
    if ((v6 ? ip[6] : ip[9]) != 6 || first < ipLen + 20) return;
    uint8_t* tcp = ip + ipLen;
    size_t tcpHdr = static_cast<size_t>(tcp[12] >> 4) * 4;
    if (first < ipLen + tcpHdr) return;
    size_t tcpLen = total - ipLen;

    uint32_t sum = v6 ? sumBytes({ip + 8, 32}) : sumBytes({ip + 12, 8});
    sum += 6 + static_cast<uint32_t>(tcpLen);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    storeBe16(&tcp[16], static_cast<uint16_t>(sum));

    hdr[0] = kNeedsCsum;
    hdr[1] = v6 ? kGsoTcp6 : kGsoTcp4;
    put16le(&hdr[2], static_cast<uint16_t>(ipLen + tcpHdr));
    put16le(&hdr[4], static_cast<uint16_t>(static_cast<size_t>(mtu) - ipLen -
                                           tcpHdr));  // payload per segment
    put16le(&hdr[6], static_cast<uint16_t>(ipLen));
    put16le(&hdr[8], 16);
}

}  // namespace tarvik::tunbridge
