// What the tunnel engine needs of the proxy core and of the TUN bridge. The engine is written
// against these two seams; tarvikd wires in the real components and tests wire in small doubles.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvik::core {

// ---- proxy core ----

// A loaded configuration, opaque to the engine.
struct ProxyConfig {
    virtual ~ProxyConfig() = default;
};

// The statistics feature of a running instance.
struct ProxyStats {
    virtual ~ProxyStats() = default;
    // The counter of that name, or null when there is none. The counter lives as long as the
    // instance that owns this feature.
    virtual const std::atomic<int64_t>* counter(std::string_view name) const = 0;
};

struct ProxyInstance {
    virtual ~ProxyInstance() = default;
    virtual Status start() = 0;
    // Releases everything the instance holds, listening ports included. Safe to call twice.
    virtual void close() = 0;
    // The statistics feature, or null when the document enables none.
    virtual const ProxyStats* stats() const = 0;
};

struct ProxyCore {
    virtual ~ProxyCore() = default;
    virtual Result<std::shared_ptr<ProxyConfig>> load(std::string_view format,
                                                      std::string_view document) = 0;
    virtual Result<std::shared_ptr<ProxyInstance>> create(const ProxyConfig& config) = 0;
    // The core's version as three numbers, in the core's own order.
    virtual std::array<int, 3> version() const = 0;
};

// ---- TUN bridge ----

// A parsed proxy address such as "socks5://127.0.0.1:1080".
struct ProxyURL {
    std::string scheme;
    std::string host;
    uint16_t port = 0;
};

struct SocksProxy {
    virtual ~SocksProxy() = default;
};

struct TunDevice {
    virtual ~TunDevice() = default;
    virtual std::string name() const = 0;
    // Closing removes the interface with its addresses and routes.
    virtual void close() = 0;
};

struct NetStack {
    virtual ~NetStack() = default;
    virtual void close() = 0;
    // Returns once the stack has finished after close().
    virtual void wait() = 0;
};

struct TunBridge {
    virtual ~TunBridge() = default;
    // Parses a level name and installs a logger of that level for the bridge's own messages.
    virtual Status setLogLevel(std::string_view level) = 0;
    virtual Result<std::shared_ptr<SocksProxy>> makeProxy(const ProxyURL& url) = 0;
    // The proxy through which the process-wide forwarder dials every connection and flow.
    virtual void setForwarderProxy(std::shared_ptr<SocksProxy> proxy) = 0;
    virtual Result<std::shared_ptr<TunDevice>> openTun(std::string_view name, int mtu) = 0;
    // A user-space TCP/IP stack on the device whose transport handler is the forwarder.
    virtual Result<std::shared_ptr<NetStack>> createStack(TunDevice& device) = 0;
};

// Parses "scheme://host:port". Errors name the offending text.
Result<ProxyURL> parseProxyURL(std::string_view text);

}  // namespace tarvik::core
