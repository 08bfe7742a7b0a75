#include "helper/platform.h"

namespace tarvik::helper {
namespace {

// Until the proxy core and TUN bridge are linked in, every start fails with a clear error
// instead of pretending to bring a tunnel up.
struct Config : core::ProxyConfig {};

struct UnavailableCore : core::ProxyCore {
    Result<std::shared_ptr<core::ProxyConfig>> load(std::string_view, std::string_view) override {
        return std::shared_ptr<core::ProxyConfig>(std::make_shared<Config>());
    }
    Result<std::shared_ptr<core::ProxyInstance>> create(const core::ProxyConfig&) override {
        return makeError("proxy core unavailable");
    }
    std::array<int, 3> version() const override { return {0, 0, 0}; }
};

struct UnavailableBridge : core::TunBridge {
    Status setLogLevel(std::string_view) override { return std::nullopt; }
    Result<std::shared_ptr<core::SocksProxy>> makeProxy(const core::ProxyURL&) override {
        return makeError("tun bridge unavailable");
    }
    void setForwarderProxy(std::shared_ptr<core::SocksProxy>) override {}
    Result<std::shared_ptr<core::TunDevice>> openTun(std::string_view, int) override {
        return makeError("tun bridge unavailable");
    }
    Result<std::shared_ptr<core::NetStack>> createStack(core::TunDevice&) override {
        return makeError("tun bridge unavailable");
    }
};

}  // namespace

core::ProxyCore& platformProxyCore() {
    static UnavailableCore core;
    return core;
}

core::TunBridge& platformTunBridge() {
    static UnavailableBridge bridge;
    return bridge;
}

}  // namespace tarvik::helper
