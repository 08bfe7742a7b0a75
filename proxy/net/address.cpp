#include "proxy/net/address.h"

#include <arpa/inet.h>

#include <cstring>

namespace tarvik::proxy {

Address Address::ipv4(const uint8_t* bytes, uint16_t port) {
    Address a;
    a.kind = Kind::IPv4;
    std::memcpy(a.ip.data(), bytes, 4);
    a.port = port;
    return a;
}

Address Address::ipv6(const uint8_t* bytes, uint16_t port) {
    Address a;
    a.kind = Kind::IPv6;
    std::memcpy(a.ip.data(), bytes, 16);
    a.port = port;
    return a;
}

Address Address::name(std::string_view domain, uint16_t port) {
    Address a;
    a.kind = Kind::Domain;
    a.domain.assign(domain);
    a.port = port;
    return a;
}

Address Address::fromHost(std::string_view host, uint16_t port) {
    std::string h(host);
    uint8_t buf[16];
    if (::inet_pton(AF_INET, h.c_str(), buf) == 1) return ipv4(buf, port);
    if (::inet_pton(AF_INET6, h.c_str(), buf) == 1) return ipv6(buf, port);
    return name(host, port);
}

std::string Address::host() const {
    char buf[INET6_ADDRSTRLEN] = {};
    switch (kind) {
        case Kind::IPv4:
            ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
            return buf;
        case Kind::IPv6:
            ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
            return buf;
        case Kind::Domain:
            return domain;
    }
    return {};
}

std::string Address::text() const {
    std::string h = host();
    if (kind == Kind::IPv6) h = "[" + h + "]";
    return h + ":" + std::to_string(port);
}

}  // namespace tarvik::proxy
