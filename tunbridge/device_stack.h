// The bridge running on a device it owns. Stopping takes the device away from the loop before
// closing it, so that no descriptor number is reused under the loop's feet.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "tunbridge/bridge.h"
#include "tunbridge/session.h"
#include "tunbridge/tun_device.h"

namespace tarvik::tunbridge {

class DeviceStack {
  public:
    // handoff: as for Bridge::start.
    static Result<std::unique_ptr<DeviceStack>> start(std::unique_ptr<Tun> tun,
                                                      const ProxyAddress& proxy,
                                                      Handoff* handoff = nullptr);
    DeviceStack(std::unique_ptr<Tun> tun, std::unique_ptr<Bridge> bridge)
        : tun_(std::move(tun)), bridge_(std::move(bridge)) {}
    ~DeviceStack();  // the device first, then the loop
    DeviceStack(const DeviceStack&) = delete;
    DeviceStack& operator=(const DeviceStack&) = delete;

  private:
    std::unique_ptr<Tun> tun_;
    std::unique_ptr<Bridge> bridge_;
};

// The SOCKS5 proxy at a numeric IPv4 or IPv6 address and port ("127.0.0.1", 1080).
Result<ProxyAddress> proxyAt(std::string_view host, uint16_t port);

}  // namespace tarvik::tunbridge
