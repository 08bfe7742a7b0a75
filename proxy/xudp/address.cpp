#include "proxy/xudp/address.h"

#include <string>

namespace tarvik::xudp {

namespace {

// Bytes of 0x80 and above fail, so a name outside ASCII is refused in its raw form.
bool domainChar(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '_';
}

}  // namespace

// The address bytes are compared exactly, so domains that differ only in letter case count as
// different.
bool sameDestination(const Destination& a, const Destination& b) {
    return a.kind == b.kind && a.port == b.port && a.address == b.address;
}

Status appendAddress(std::vector<uint8_t>& out, const Destination& d) {
    switch (d.kind) {
        case Destination::Kind::Ipv4:
            if (d.address.size() != 4) return makeError("xudp: IPv4 address is not 4 bytes");
            break;
        case Destination::Kind::Ipv6:
            if (d.address.size() != 16) return makeError("xudp: IPv6 address is not 16 bytes");
            break;
        case Destination::Kind::Domain: {
            const std::string name(d.address.begin(), d.address.end());
            if (name.empty() || name.size() > 255)
                return makeError("xudp: domain \"" + name + "\" has a bad length");
            for (uint8_t c : d.address)
                if (!domainChar(c))
                    return makeError("xudp: domain \"" + name +
                                     "\" has characters the server refuses");
            break;
        }
        default:
            return makeError("xudp: unknown address type");
    }
    ByteWriter w(out);
    w.u16(d.port);
    w.u8(static_cast<uint8_t>(d.kind));
    if (d.kind == Destination::Kind::Domain) w.u8(static_cast<uint8_t>(d.address.size()));
    w.bytes(d.address);
    return std::nullopt;
}

Result<Destination> readAddress(ByteReader& in) {
    Destination d;
    d.port = in.u16();
    const uint8_t kind = in.u8();
    std::span<const uint8_t> addr;
    switch (kind) {
        case 1:
            addr = in.bytes(4);
            break;
        case 3:
            addr = in.bytes(16);
            break;
        case 2:
            addr = in.prefixed8();
            if (in.ok() && addr.empty()) return makeError("xudp: empty domain");
            break;
        default:
            if (!in.ok()) return makeError("xudp: address block cut short");
            return makeError("xudp: unknown address type " + std::to_string(kind));
    }
    if (!in.ok()) return makeError("xudp: address block cut short");
    d.kind = static_cast<Destination::Kind>(kind);
    d.address.assign(addr.begin(), addr.end());
    return d;
}

}  // namespace tarvik::xudp
