// A TUN interface (IFF_TUN | IFF_NO_PI), non-blocking. The kernel removes the interface, with its
// addresses and routes, when the last descriptor of it is closed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"

namespace tarvik::tunbridge {

class Tun {
  public:
    // Creates (or attaches to) the interface, sets its MTU and brings it up. With offload, every
    // packet carries a virtio-net header and TCP segments of up to 64 KiB pass in both directions.
    static Result<std::unique_ptr<Tun>> open(std::string_view name, int mtu, bool offload = false);
    // A device another process opened and configured, handed over as a descriptor: the
    // unprivileged side of the helper cannot create one itself.
    static std::unique_ptr<Tun> adopt(UniqueFd fd, std::string name, int mtu, bool offload) {
        return std::unique_ptr<Tun>(new Tun(std::move(fd), std::move(name), mtu, offload));
    }

    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }
    int mtu() const { return mtu_; }
    bool offload() const { return offload_; }
    void close() { fd_.reset(); }

  private:
    Tun(UniqueFd fd, std::string name, int mtu, bool offload)
        : fd_(std::move(fd)), name_(std::move(name)), mtu_(mtu), offload_(offload) {}
    UniqueFd fd_;
    std::string name_;
    int mtu_;
    bool offload_;
};

}  // namespace tarvik::tunbridge
