// The TUN bridge as the tunnel engine sees it (core::TunBridge): one per process.
#pragma once

#include <memory>
#include <string_view>

#include "core/ports.h"

namespace tarvik::tunbridge {

core::TunBridge& processBridge();

// Whether devices opened from now on use TUN offloads (virtio-net header, TSO in both
// directions). On by default.
void setTunOffload(bool on);

// A device opened elsewhere (see Tun::adopt), ready for TunBridge::createStack.
std::shared_ptr<core::TunDevice> adoptTun(int fd, std::string_view name, int mtu, bool offload);

}  // namespace tarvik::tunbridge
