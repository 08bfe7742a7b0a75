// Conversions between our Address and asio's addresses.
#pragma once

#include <asio/ip/address.hpp>

#include "proxy/net/address.h"

namespace tarvik::proxy {

// An IPv4-mapped IPv6 address comes out as IPv4.
Address toAddress(const asio::ip::address& ip, uint16_t port);
// Only for IP destinations.
asio::ip::address toIP(const Address& a);

}  // namespace tarvik::proxy
