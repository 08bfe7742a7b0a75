// Our destination record and the VLESS one, both ways: requests and XUDP frames name
// destinations in the VLESS form.
#pragma once

#include "proxy/net/address.h"
#include "proxy/vless/header.h"

namespace tarvik::proxy {

vless::Destination toVlessDestination(const Address& a);
Address fromVlessDestination(const vless::Destination& d);

}  // namespace tarvik::proxy
