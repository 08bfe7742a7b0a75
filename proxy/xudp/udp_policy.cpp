/*
 * Decides by port and flow alone whether a UDP destination is taken; its address plays no part.
 */
#include "proxy/xudp/udp_policy.h"

namespace tarvik::xudp {

Status checkUdpDestination(std::string_view flow, const vless::Destination& dest) {
    if (dest.port == 443 && flow == vless::kFlowVision)
        return makeError("xudp: UDP to port 443 refused with flow " + std::string(flow) +
                         " (QUIC falls back to TCP)");
    return std::nullopt;
}

}  // namespace tarvik::xudp
