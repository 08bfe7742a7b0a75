// What a connection needs from its instance: its inbound, the default outbound and its counters,
// the timeouts and the log level. Owned by the instance, which outlives every connection.
#pragma once

#include <chrono>
#include <string_view>

#include "proxy/config/document.h"
#include "proxy/connection_slots.h"
#include "proxy/limits.h"
#include "proxy/stats.h"

namespace tarvik::proxy {

struct Timeouts {
    std::chrono::milliseconds handshake = kHandshakeTimeout;
    std::chrono::milliseconds connect = kConnectTimeout;
    std::chrono::milliseconds tcpIdle = kTcpIdleTimeout;
    std::chrono::milliseconds udpIdle = kUdpIdleTimeout;
};

struct SessionEnv {
    const Inbound* inbound = nullptr;
    const Outbound* outbound = nullptr;  // everything leaves through the default outbound
    TrafficCounters counters;            // of that outbound
    Timeouts timeouts;
    LogLevel logLevel = LogLevel::Warning;
    // The connection caps: this inbound's and the instance's.
    SlotCount* inboundSlots = nullptr;
    SlotCount* allSlots = nullptr;

    bool logs(LogLevel level) const {
        return logLevel != LogLevel::None && static_cast<int>(level) >= static_cast<int>(logLevel);
    }
    // "proxy: " + message, when the level is enabled.
    void log(LogLevel level, std::string_view message) const;
};

}  // namespace tarvik::proxy
