// A destination as the inbounds receive it: an IPv4 or IPv6 address or a domain name, and a port.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik::proxy {

struct Address {
    enum class Kind : uint8_t { IPv4, IPv6, Domain };
    Kind kind = Kind::IPv4;
    std::array<uint8_t, 16> ip{};  // first 4 bytes for IPv4
    std::string domain;
    uint16_t port = 0;

    static Address ipv4(const uint8_t* bytes, uint16_t port);
    static Address ipv6(const uint8_t* bytes, uint16_t port);
    static Address name(std::string_view domain, uint16_t port);
    // A literal IPv4/IPv6 address (IPv6 without brackets) becomes an IP destination, anything
    // else a domain.
    static Address fromHost(std::string_view host, uint16_t port);

    // "1.2.3.4:80", "[2001:db8::1]:443", "example.com:80".
    std::string text() const;
    // The host part alone, without brackets.
    std::string host() const;
};

}  // namespace tarvik::proxy
