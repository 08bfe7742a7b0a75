#include "proxy/outbound/vless_address.h"

namespace tarvik::proxy {

vless::Destination toVlessDestination(const Address& a) {
    vless::Destination d;
    d.port = a.port;
    switch (a.kind) {
        case Address::Kind::IPv4:
            d.kind = vless::Destination::Kind::Ipv4;
            d.address.assign(a.ip.begin(), a.ip.begin() + 4);
            break;
        case Address::Kind::IPv6:
            d.kind = vless::Destination::Kind::Ipv6;
            d.address.assign(a.ip.begin(), a.ip.end());
            break;
        case Address::Kind::Domain:
            d.kind = vless::Destination::Kind::Domain;
            d.address.assign(a.domain.begin(), a.domain.end());
            break;
    }
    return d;
}

Address fromVlessDestination(const vless::Destination& d) {
    switch (d.kind) {
        case vless::Destination::Kind::Ipv4:
            return Address::ipv4(d.address.data(), d.port);
        case vless::Destination::Kind::Ipv6:
            return Address::ipv6(d.address.data(), d.port);
        case vless::Destination::Kind::Domain:
            break;
    }
    return Address::name({reinterpret_cast<const char*>(d.address.data()), d.address.size()},
                         d.port);
}

}  // namespace tarvik::proxy
