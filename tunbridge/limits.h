// Every limit and timeout of the bridge, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace tarvik::tunbridge {

using namespace std::chrono_literals;

// TCP towards the proxy.
inline constexpr auto kTcpConnectTimeout = 10s;  // SOCKS5 connect + CONNECT reply
inline constexpr auto kTcpIdleTimeout = 300s;    // no byte either way
inline constexpr size_t kMaxTcpSessions = 4096;  // the least recently active goes first
inline constexpr size_t kMaxUdpSessions = 1024;

// UDP associations.
inline constexpr auto kUdpIdleTimeout = 60s;
inline constexpr size_t kUdpQueueDatagrams = 128;  // waiting for the association to come up
inline constexpr size_t kUdpQueueBytes = 256 * 1024;
inline constexpr int kUdpSocketBuffer = 512 * 1024;
inline constexpr int kUdpBatch = 16;  // datagrams per recvmmsg

// Downstream buffering: one ring per TCP session while the proxy sends faster than the app reads.
// The global budget bounds the sum; over it, sessions stop reading the proxy until rings drain.
inline constexpr size_t kTcpRingBytes = 256 * 1024;  // equals TCP_SND_BUF in lwipopts.h
inline constexpr size_t kRingBudgetBytes = 64 * 1024 * 1024;

// Upstream buffering: what the TCP stack holds of segments the apps sent and their sessions have
// not yet passed to the proxy, counted in heap bytes. Each connection may hold an equal share of
// the budget, never less than the floor (room for one full-sized segment and its bookkeeping).
inline constexpr size_t kTcpQueueBudgetBytes = 64 * 1024 * 1024;
inline constexpr size_t kTcpQueueFloorBytes = 16 * 1024;

// The limits a bridge runs with; the defaults above unless a test narrows them.
struct BridgeLimits {
    size_t maxTcpSessions = kMaxTcpSessions;
    size_t maxUdpSessions = kMaxUdpSessions;
    std::chrono::milliseconds connectTimeout = kTcpConnectTimeout;
    std::chrono::milliseconds tcpIdle = kTcpIdleTimeout;
    std::chrono::milliseconds udpIdle = kUdpIdleTimeout;
    size_t ringBudgetBytes = kRingBudgetBytes;
    size_t tcpQueueBudgetBytes = kTcpQueueBudgetBytes;
};

// The loop.
inline constexpr int kTunReadBatch = 256;  // packets per wakeup before servicing sockets
inline constexpr int kEpollEvents = 128;

}  // namespace tarvik::tunbridge
