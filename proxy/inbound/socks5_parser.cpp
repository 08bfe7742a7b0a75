#include "proxy/inbound/socks5_parser.h"

#include <cstring>

#include "common/bytes.h"

namespace tarvik::proxy::socks5 {
namespace {

enum AddressType : uint8_t { kIPv4 = 1, kDomain = 3, kIPv6 = 4 };

struct AddressParse {
    Parse status = Parse::NeedMore;
    std::size_t size = 0;
    Address address;
    Reply failure = Reply::GeneralFailure;
};

// ATYP, address, port: shared by requests and UDP headers.
AddressParse parseAddress(std::span<const uint8_t> in) {
    AddressParse r;
    if (in.empty()) return r;
    const uint8_t* p = in.data();
    switch (p[0]) {
        case kIPv4:
            if (in.size() < 1 + 4 + 2) return r;
            r.address = Address::ipv4(p + 1, loadBe16(p + 5));
            r.size = 7;
            break;
        case kIPv6:
            if (in.size() < 1 + 16 + 2) return r;
            r.address = Address::ipv6(p + 1, loadBe16(p + 17));
            r.size = 19;
            break;
        case kDomain: {
            if (in.size() < 2) return r;
            std::size_t len = p[1];
            if (len == 0) {
                r.status = Parse::Bad;
                return r;
            }
            if (in.size() < 2 + len + 2) return r;
            r.address = Address::name(std::string_view(reinterpret_cast<const char*>(p + 2), len),
                                      loadBe16(p + 2 + len));
            r.size = 2 + len + 2;
            break;
        }
        default:
            r.status = Parse::Bad;
            r.failure = Reply::AddressTypeNotSupported;
            return r;
    }
    r.status = Parse::Done;
    return r;
}

std::size_t writeAddress(uint8_t* out, const Address& a) {
    std::size_t n = 0;
    switch (a.kind) {
        case Address::Kind::IPv6:
            out[n++] = kIPv6;
            std::memcpy(out + n, a.ip.data(), 16);
            n += 16;
            break;
        case Address::Kind::Domain:
            if (!a.domain.empty() && a.domain.size() <= 255) {
                out[n++] = kDomain;
                out[n++] = static_cast<uint8_t>(a.domain.size());
                std::memcpy(out + n, a.domain.data(), a.domain.size());
                n += a.domain.size();
                break;
            }
            out[n++] = kIPv4;
            std::memset(out + n, 0, 4);
            n += 4;
            break;
        case Address::Kind::IPv4:
            out[n++] = kIPv4;
            std::memcpy(out + n, a.ip.data(), 4);
            n += 4;
            break;
    }
    storeBe16(out + n, a.port);
    n += 2;
    return n;
}

}  // namespace

Greeting parseGreeting(std::span<const uint8_t> in) {
    Greeting g;
    if (in.empty()) return g;
    if (in[0] != kVersion) {
        g.status = Parse::Bad;
        return g;
    }
    if (in.size() < 2) return g;
    std::size_t count = in[1];
    if (in.size() < 2 + count) return g;
    for (std::size_t i = 0; i < count; ++i) g.noAuthOffered |= in[2 + i] == kMethodNoAuth;
    g.status = Parse::Done;
    g.consumed = 2 + count;
    return g;
}

Request parseRequest(std::span<const uint8_t> in) {
    Request r;
    if (in.empty()) return r;
    if (in[0] != kVersion) {
        r.status = Parse::Bad;
        return r;
    }
    if (in.size() < 4) return r;
    r.command = in[1];
    auto a = parseAddress(in.subspan(3));
    r.status = a.status;
    r.failure = a.failure;
    if (a.status != Parse::Done) return r;
    r.destination = std::move(a.address);
    r.consumed = 3 + a.size;
    return r;
}

std::size_t writeReply(uint8_t* out, Reply reply, const Address& bound) {
    out[0] = kVersion;
    out[1] = static_cast<uint8_t>(reply);
    out[2] = 0;
    Address b = bound;
    if (b.kind == Address::Kind::Domain) b = Address{};  // replies carry addresses only
    return 3 + writeAddress(out + 3, b);
}

UdpHeader parseUdpHeader(std::span<const uint8_t> datagram) {
    UdpHeader h;
    if (datagram.size() < 4) return h;  // RSV RSV FRAG ATYP at least
    h.fragment = datagram[2];
    auto a = parseAddress(datagram.subspan(3));
    if (a.status != Parse::Done) return h;
    h.status = Parse::Done;
    h.destination = std::move(a.address);
    h.size = 3 + a.size;
    return h;
}

std::size_t writeUdpHeader(uint8_t* out, const Address& source) {
    out[0] = 0;
    out[1] = 0;
    out[2] = 0;
    return 3 + writeAddress(out + 3, source);
}

}  // namespace tarvik::proxy::socks5
