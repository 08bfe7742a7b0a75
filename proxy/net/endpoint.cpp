#include "proxy/net/endpoint.h"

namespace tarvik::proxy {

Address toAddress(const asio::ip::address& ip, uint16_t port) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        return toAddress(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()), port);
    if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        return Address::ipv4(b.data(), port);
    }
    auto b = ip.to_v6().to_bytes();
    return Address::ipv6(b.data(), port);
}

asio::ip::address toIP(const Address& a) {
    if (a.kind == Address::Kind::IPv6) {
        asio::ip::address_v6::bytes_type b;
        std::copy(a.ip.begin(), a.ip.end(), b.begin());
        return asio::ip::address_v6(b);
    }
    asio::ip::address_v4::bytes_type b;
    std::copy(a.ip.begin(), a.ip.begin() + 4, b.begin());
    return asio::ip::address_v4(b);
}

}  // namespace tarvik::proxy
