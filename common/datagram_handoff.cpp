#include "common/datagram_handoff.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"

namespace tarvik {
namespace {

constexpr uint8_t kFamily4 = 4;
constexpr uint8_t kFamily6 = 6;

}  // namespace

void writeDatagramHeader(uint8_t* out, const DatagramEndpoint& far) {
    out[0] = far.v6 ? kFamily6 : kFamily4;
    out[1] = 0;
    storeBe16(out + 2, far.port);
    std::memcpy(out + 4, far.ip.data(), 16);
    if (!far.v6) std::memset(out + 8, 0, 12);
}

DatagramMessage parseDatagramMessage(std::span<const uint8_t> message) {
    DatagramMessage m;
    if (message.size() < kDatagramHeaderSize) return m;
    if (message.size() > kDatagramMessageMax) {
        m.status = DatagramParse::TooLong;
        return m;
    }
    const uint8_t* p = message.data();
    if ((p[0] != kFamily4 && p[0] != kFamily6) || p[1] != 0) {
        m.status = DatagramParse::BadFamily;
        return m;
    }
    // The bytes past an IPv4 address are zero: anything else is not a header we wrote.
    const bool v6 = p[0] == kFamily6;
    if (!v6 && std::any_of(p + 8, p + kDatagramHeaderSize, [](uint8_t b) { return b != 0; })) {
        m.status = DatagramParse::BadAddress;
        return m;
    }
    m.status = DatagramParse::Ok;
    m.far.v6 = v6;
    m.far.port = loadBe16(p + 2);
    std::memcpy(m.far.ip.data(), p + 4, 16);
    m.payload = message.subspan(kDatagramHeaderSize);
    return m;
}

}  // namespace tarvik
