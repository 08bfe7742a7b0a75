// Which UDP flows the Vision client takes at all.
#pragma once

#include <string_view>

#include "common/error.h"
#include "proxy/vless/header.h"

namespace tarvik::xudp {

// UDP to port 443 is refused unless the flow is the "-udp443" variant: QUIC then fails fast
// and browsers fall back to TCP, which Vision carries far better.
Status checkUdpDestination(std::string_view flow, const vless::Destination& dest);

}  // namespace tarvik::xudp
