#include "helper/platform.h"

#include "proxy/core_port.h"

namespace tarvik::helper {
namespace {

// Until the TUN bridge is linked in, a start fails at the bridge with a clear error instead of
// pretending to bring a tunnel up.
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

core::ProxyCore& platformProxyCore() { return proxy::processCore(); }

core::TunBridge& platformTunBridge() {
    static UnavailableBridge bridge;
    return bridge;
}

}  // namespace tarvik::helper
