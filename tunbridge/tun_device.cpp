/*
 * Obtains a TUN descriptor for a named interface, then sets its MTU and brings the link up through
 * a separate control socket. The resulting object owns the device descriptor alone and records the
 * offload mode actually obtained, which can be false although true was requested, so packet
 * framing must follow offload() and not the request.
 */
#include "tunbridge/tun_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tarvik::tunbridge {
namespace {

Error sysError(std::string_view what) {
    return makeError(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

namespace {

Result<UniqueFd> create(std::string_view name, bool offload) {
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return sysError("open /dev/net/tun");
    // Zeroing supplies the terminating NUL after the copied name; open() has already limited the
    // name to IFNAMSIZ - 1 bytes.
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
    if (ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return sysError("create " + std::string(name));
    if (offload) {
        int hdr = 10;  // the legacy virtio_net_hdr
        unsigned features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
        if (ioctl(fd.get(), TUNSETVNETHDRSZ, &hdr) < 0 ||
            ioctl(fd.get(), TUNSETOFFLOAD, features) < 0) {
            return sysError("offloads of " + std::string(name));
        }
    }
    return fd;
}

}  // namespace

Result<std::unique_ptr<Tun>> Tun::open(std::string_view name, int mtu, bool offload) {
    if (name.empty() || name.size() >= IFNAMSIZ || name.find('/') != std::string_view::npos) {
        return makeError("invalid interface name \"" + std::string(name) + "\"");
    }
    if (mtu < 1280 || mtu > 65535) return makeError("invalid mtu " + std::to_string(mtu));

    auto fd = create(name, offload);
    // The retry follows any failure of the first attempt, and the error of the second is the one
    // reported. The first descriptor was closed when create() returned, so the interface is
    // requested afresh without IFF_VNET_HDR.
    if (!fd && offload) {  // a kernel without TUN offloads: plain packets still work
        offload = false;
        fd = create(name, false);
    }
    if (!fd) return fd.error();

    // MTU and link state go through an ordinary socket of the current namespace.
    UniqueFd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!ctl) return sysError("socket");
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    ifr.ifr_mtu = mtu;
    if (ioctl(ctl.get(), SIOCSIFMTU, &ifr) < 0) return sysError("set mtu of " + std::string(name));
    if (ioctl(ctl.get(), SIOCGIFFLAGS, &ifr) < 0) return sysError("flags of " + std::string(name));
    // ifr_mtu and ifr_flags share a union, so the MTU has to be applied before the flags are read.
    // Adding IFF_UP to the flags just read keeps the others as they were.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(ctl.get(), SIOCSIFFLAGS, &ifr) < 0) return sysError("bring up " + std::string(name));
    return std::unique_ptr<Tun>(new Tun(std::move(*fd), std::string(name), mtu, offload));
}

}  // namespace tarvik::tunbridge
