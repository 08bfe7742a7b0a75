// Why an outbound could not open a connection, in the outbound's own terms; each inbound tells
// its client in its own protocol (a SOCKS5 reply code, an HTTP status).
#pragma once

namespace tarvik::proxy {

enum class OutboundFailure {
    General,
    NotAllowed,          // the system refused us the connection
    NetworkUnreachable,  // no route to the destination's network
    HostUnreachable,     // no route to the host, or its name did not resolve
    Refused,             // the destination refused the connection
    TimedOut,            // the connect deadline passed
};

}  // namespace tarvik::proxy
