/*
 * Ties a TUN device's lifetime to the bridge that runs on it, and turns a numeric proxy address
 * into a socket address. DeviceStack::start lends the bridge the descriptor number while the Tun
 * object keeps it open, so the device must stay until the loop has let go.
 */
#include "tunbridge/device_stack.h"

#include <netdb.h>

#include <cstring>
#include <string>

namespace tarvik::tunbridge {

Result<std::unique_ptr<DeviceStack>> DeviceStack::start(std::unique_ptr<Tun> tun,
                                                        const ProxyAddress& proxy,
                                                        Handoff* handoff) {
    if (!tun || tun->fd() < 0) return makeError("device is closed");
    auto bridge = Bridge::start(tun->fd(), tun->mtu(), proxy, {}, tun->offload(), handoff);
    if (!bridge) return bridge.error();
    // The Tun moves only after the bridge has started; on an error it is destroyed on return.
    return std::make_unique<DeviceStack>(std::move(tun), std::move(*bridge));
}

DeviceStack::~DeviceStack() {
    bridge_->detachDevice();
    tun_->close();
    bridge_->stop();
    bridge_->join();
}

Result<ProxyAddress> proxyAt(std::string_view host, uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Numeric flags rule out name lookups, so a host name is an error.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string name(host), service = std::to_string(port);
    if (int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &res); rc != 0 || !res)
        return makeError("proxy address \"" + name + "\": " + ::gai_strerror(rc));
    ProxyAddress proxy;
    std::memcpy(&proxy.addr, res->ai_addr, res->ai_addrlen);
    proxy.len = res->ai_addrlen;
    proxy.text = name + ":" + service;
    ::freeaddrinfo(res);
    return proxy;
}

}  // namespace tarvik::tunbridge
