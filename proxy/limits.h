// Every limit and timeout of the proxy core, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace tarvik::proxy {

// Event-loop threads per instance; connections are spread over them and stay on one.
inline constexpr int kIoThreads = 2;

// A client that has not finished its SOCKS5 or HTTP handshake by then is dropped.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10'000};
// Resolution plus TCP connect of an outbound connection.
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
// A relay in which no byte moved either way for this long is closed: five minutes for TCP, as the
// reference server's and the TUN bridge's own; two minutes for a UDP association, above the
// bridge's one minute (it ends its flows first) and as long as an XUDP association lives idle.
inline constexpr std::chrono::milliseconds kTcpIdleTimeout{300'000};
inline constexpr std::chrono::milliseconds kUdpIdleTimeout{120'000};

// Connections open at once per inbound and over all of them, handshakes and UDP associations
// included; past either the newest is refused (a reset). The SOCKS5 inbound carries the TUN
// bridge's sessions (4096 at most) and a local program's; sized so that every relay's sockets and
// splice pipes (four descriptors each) stay inside the data path's descriptor limit.
inline constexpr std::size_t kMaxConnectionsPerInbound = 5120;
inline constexpr std::size_t kMaxConnections = 6144;

// Largest SOCKS5 greeting (2 + 255) and request (4 + 1 + 255 + 2), with room for both at once.
inline constexpr std::size_t kSocksHandshakeBuffer = 1024;
// Largest HTTP request head (request line and headers) we accept.
inline constexpr std::size_t kHttpHeadMax = 64 * 1024;
inline constexpr std::size_t kHttpHeaderCountMax = 128;

// Pipe capacity for spliced relays (the kernel's largest by default): fewer, larger splices cost
// about a third less CPU per byte than the 64 KiB default. Only busy connections hold one.
inline constexpr std::size_t kSplicePipeSize = 1024 * 1024;
// Largest UDP payload plus the SOCKS5 UDP header.
inline constexpr std::size_t kUdpBuffer = 65536 + 262;
// Resolved names kept per UDP association.
inline constexpr std::size_t kUdpNameCache = 64;
// Replies waiting for room on a handed-over UDP flow's socket pair (the bridge reads it on its
// own thread and may lag behind a burst); more are dropped, as a full socket buffer would.
inline constexpr std::size_t kUdpHandoffBacklogDatagrams = 128;
inline constexpr std::size_t kUdpHandoffBacklogBytes = 256 * 1024;

// VLESS over REALITY: bytes per socket read in either direction. A connection starts with one
// record's worth and doubles whenever a read fills its buffer, so that bulk transfers make few
// system calls while interactive and idle connections stay small. And how long a new connection
// waits for the client's first bytes so that they leave with the request header in one record;
// server-first protocols pay this once per connection.
inline constexpr std::size_t kTunnelReadMin = 16384;
// The first read from the server: a whole record of the largest size TLS allows (its header and
// 16640 bytes of body), so that one record never takes two reads.
inline constexpr std::size_t kTunnelRecordRead = 5 + 16384 + 256;
inline constexpr std::size_t kTunnelReadMax = 256 * 1024;
// What read buffers may grow past kTunnelReadMin in all (see buffer_growth.h): a hundred-odd
// connections at full size. Each read is written out before the next, in one or two copies at
// most (records, the socket's queue), so this bounds those as well.
inline constexpr std::size_t kReadGrowthBudget = 32 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kFirstPayloadWait{100};

}  // namespace tarvik::proxy
