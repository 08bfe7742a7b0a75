// Small stand-ins for the proxy core and the TUN bridge, for tests of the engine and the helper.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/ports.h"

namespace tarvik::testing {

// Records what the engine did, in order ("load", "create", "start", "close", "open tun", ...).
struct Journal {
    std::mutex mu;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard l(mu);
        events.push_back(std::move(e));
    }
    std::vector<std::string> take() {
        std::lock_guard l(mu);
        return std::exchange(events, {});
    }
};

struct FakeProxyCore : core::ProxyCore {
    Journal& journal;
    explicit FakeProxyCore(Journal& j) : journal(j) {}

    // Failures to inject, by operation; empty means succeed.
    std::string failLoad, failCreate, failStart;
    bool withStats = true;
    // Counter values every new instance starts with.
    int64_t uplink = 0, downlink = 0;
    std::string lastDocument;  // as the engine handed it to load

    Result<std::shared_ptr<core::ProxyConfig>> load(std::string_view format,
                                                    std::string_view document) override;
    Result<std::shared_ptr<core::ProxyInstance>> create(const core::ProxyConfig& config) override;
    std::array<int, 3> version() const override { return {9, 8, 7}; }
};

struct FakeTunBridge : core::TunBridge {
    Journal& journal;
    explicit FakeTunBridge(Journal& j) : journal(j) {}

    std::string failProxy, failOpen, failStack;
    // Open a real TUN device instead of pretending (needs root and /dev/net/tun).
    bool realTun = false;

    Status setLogLevel(std::string_view level) override;
    Result<std::shared_ptr<core::SocksProxy>> makeProxy(const core::ProxyURL& url) override;
    void setForwarderProxy(std::shared_ptr<core::SocksProxy> proxy) override;
    Result<std::shared_ptr<core::TunDevice>> openTun(std::string_view name, int mtu) override;
    Result<std::shared_ptr<core::NetStack>> createStack(core::TunDevice& device) override;
};

}  // namespace tarvik::testing
