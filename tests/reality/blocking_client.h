// A blocking-socket driver for the REALITY client: TCP connect, handshake, VLESS request and
// a bidirectional relay between two plain file descriptors. Used by the interop tool and the
// benchmark; the asio outbound drives the same state machines itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/unique_fd.h"
#include "proxy/reality/client.h"
#include "proxy/reality/config.h"
#include "proxy/tls/client.h"
#include "proxy/vless/header.h"

namespace tarvik::testkit {

Result<UniqueFd> connectTcp(const std::string& host, uint16_t port);

struct ClientOptions {
    std::string serverHost;
    uint16_t serverPort = 0;
    reality::Config reality;
    vless::Uuid user{};
    std::string flow;
    vless::Destination destination;
    std::chrono::milliseconds handshakeTimeout{15000};
    std::chrono::milliseconds idleTimeout{30000};
    std::function<void()> onFirstDownlink;  // called once, when the first payload byte arrives
};

// An established REALITY connection over a blocking socket.
struct Session {
    UniqueFd socket;
    tls::ClientConnection tls;
};

// Connects and completes the REALITY handshake; nothing but the hello and our Finished has
// been sent when it returns, and nothing at all when it fails.
Result<Session> handshake(const ClientOptions& opts);

// Sends the VLESS request with the first uplink bytes from `in`, then relays in → server and
// server → out (the response header removed) until both directions ended. A half-closed input
// half-closes the TCP connection. Returns the bytes carried each way.
struct RelayCounts {
    uint64_t up = 0;
    uint64_t down = 0;
};
Result<RelayCounts> relay(Session& s, const ClientOptions& opts, int in, int out);

}  // namespace tarvik::testkit
