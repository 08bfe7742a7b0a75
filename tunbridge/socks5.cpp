#include "tunbridge/socks5.h"

#include <cstring>

#include "common/bytes.h"

namespace tarvik::tunbridge::socks5 {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kAtypV4 = 1, kAtypDomain = 3, kAtypV6 = 4;

const char* replyText(uint8_t code) {
    switch (code) {
        case 1:
            return "general failure";
        case 2:
            return "not allowed by ruleset";
        case 3:
            return "network unreachable";
        case 4:
            return "host unreachable";
        case 5:
            return "connection refused";
        case 6:
            return "ttl expired";
        case 7:
            return "command not supported";
        case 8:
            return "address type not supported";
        default:
            return "unknown error";
    }
}

size_t writeAddress(const Endpoint& ep, uint8_t* out) {
    auto addr = ep.addr.span();
    out[0] = ep.addr.v6 ? kAtypV6 : kAtypV4;
    std::memcpy(out + 1, addr.data(), addr.size());
    storeBe16(out + 1 + addr.size(), ep.port);
    return 3 + addr.size();
}

// ATYP ADDR PORT at data; 0 when more bytes are needed, -1 when malformed.
long readAddress(std::span<const uint8_t> data, Endpoint& ep, bool& domain) {
    if (data.empty()) return 0;
    size_t addrLen;
    size_t skip = 1;
    domain = false;
    switch (data[0]) {
        case kAtypV4:
            addrLen = 4;
            break;
        case kAtypV6:
            addrLen = 16;
            break;
        case kAtypDomain:
            if (data.size() < 2) return 0;
            addrLen = data[1];
            skip = 2;
            domain = true;
            break;
        default:
            return -1;
    }
    size_t total = skip + addrLen + 2;
    if (data.size() < total) return 0;
    if (!domain) {
        ep.addr.v6 = data[0] == kAtypV6;
        std::memcpy(ep.addr.bytes.data(), &data[skip], addrLen);
    }
    ep.port = loadBe16(&data[skip + addrLen]);
    return static_cast<long>(total);
}

}  // namespace

std::vector<uint8_t> handshake(uint8_t command, const Endpoint& target) {
    // Sized for an IPv6 target, 25 bytes; the resize below cuts an IPv4 request to 6 + 7 = 13.
    std::vector<uint8_t> out(3 + 3 + 19);
    out[0] = kVersion, out[1] = 1, out[2] = kMethodNone;
    out[3] = kVersion, out[4] = command, out[5] = 0;
    out.resize(6 + writeAddress(target, &out[6]));
    return out;
}

Reply parseReplies(std::span<const uint8_t> data) {
    Reply r;
    auto fail = [&](std::string text) {
        r.state = Reply::State::Failed;
        r.error = makeError(std::move(text));
        return r;
    };
    // Too little input leaves the state at NeedMore. Parsing restarts from the first byte on each
    // call, so the input must still hold the method reply.
    if (data.size() < 2) return r;
    if (data[0] != kVersion) return fail("socks5: bad version " + std::to_string(data[0]));
    if (data[1] != kMethodNone) return fail("socks5: server requires authentication");
    auto rest = data.subspan(2);
    // The checks below read up to rest[3], the address type.
    if (rest.size() < 4) return r;
    if (rest[0] != kVersion) return fail("socks5: bad version " + std::to_string(rest[0]));
    if (rest[1] != 0) return fail(std::string("socks5: ") + replyText(rest[1]));
    bool domain = false;
    long n = readAddress(rest.subspan(3), r.bound, domain);
    if (n < 0) return fail("socks5: bad address type " + std::to_string(rest[3]));
    if (n == 0) return r;
    if (domain) return fail("socks5: server bound a domain name");
    r.state = Reply::State::Done;
    // With an IPv4 address this is 2 + 3 + 7 = 12; input after that is already relayed data and
    // belongs to the caller.
    r.consumed = 2 + 3 + static_cast<size_t>(n);
    return r;
}

size_t udpHeaderLen(const Endpoint& ep) {
    return 3 + 3 + (ep.addr.v6 ? 16 : 4);
}

size_t writeUdpHeader(const Endpoint& ep, std::span<uint8_t> out) {
    // Nothing is written when the header does not fit, and 0 tells the caller so.
    if (out.size() < udpHeaderLen(ep)) return 0;
    out[0] = out[1] = out[2] = 0;
    return 3 + writeAddress(ep, &out[3]);
}

UdpDatagram parseUdp(std::span<const uint8_t> data) {
    UdpDatagram d;
    if (data.size() < 4 || data[0] != 0 || data[1] != 0 || data[2] != 0) return d;
    bool domain = false;
    long n = readAddress(data.subspan(3), d.from, domain);
    // A datagram arrives whole, so "more bytes needed" is as final here as a malformed address.
    if (n <= 0 || domain) return d;
    // The payload is a view into the caller's buffer, valid only as long as that is. It may be
    // empty: a 10-byte IPv4 datagram is all header and still ok.
    d.payload = data.subspan(3 + static_cast<size_t>(n));
    d.ok = true;
    return d;
}

}  // namespace tarvik::tunbridge::socks5
