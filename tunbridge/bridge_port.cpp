/*
 * Puts the process-wide TUN bridge behind the core interfaces, turning a device and a proxy into a
 * running network stack. openTun or adoptTun wraps the descriptor in a Link, createStack starts a
 * Bridge on it with the proxy set last, and the Stack handed back holds the same Link. Device and
 * Stack may be closed in either order, since both work through that Link under its mutex.
 * createStack fails unless a proxy has been set and the device is still open.
 */
#include "tunbridge/bridge_port.h"

#include <netdb.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "tunbridge/bridge.h"
#include "tunbridge/session.h"
#include "tunbridge/tun_device.h"

namespace tarvik::tunbridge {
namespace {

// Holds the address makeProxy has already resolved, so createStack does no name lookup of its own.
struct Socks5Proxy final : core::SocksProxy {
    ProxyAddress address;
};

// The device and the stack running on it share this: closing the device must first take it
// away from the loop, so that no descriptor number is reused under the loop's feet.
struct Link {
    // Guards both pointers below. Either may be null: tun once the device is closed, bridge before
    // createStack and after Stack::wait.
    std::mutex mu;
    std::unique_ptr<Tun> tun;
    std::shared_ptr<Bridge> bridge;
};

struct Device final : core::TunDevice {
    explicit Device(std::shared_ptr<Link> l, std::string n)
        : link(std::move(l)), ifname(std::move(n)) {}
    ~Device() override { close(); }
    std::string name() const override { return ifname; }
    // May be called again, as the destructor does after an explicit close: tun is then already
    // empty. The empty tun is also how createStack knows that the device is closed.
    void close() override {
        std::lock_guard lock(link->mu);
        if (link->bridge) link->bridge->detachDevice();
        if (link->tun) link->tun->close();
        link->tun.reset();
    }
    std::shared_ptr<Link> link;
    std::string ifname;
};

struct Stack final : core::NetStack {
    explicit Stack(std::shared_ptr<Link> l) : link(std::move(l)) {}
    ~Stack() override {
        // wait() only joins, so the loop has to be told to stop first.
        close();
        wait();
    }
    void close() override {
        std::lock_guard lock(link->mu);
        if (link->bridge) link->bridge->stop();
    }
    void wait() override {
        std::shared_ptr<Bridge> b;
        {
            std::lock_guard lock(link->mu);
            // Join on a copy with the mutex released; holding it would block close() on the device
            // or the stack until the bridge has ended.
            b = link->bridge;
        }
        if (b) b->join();
        std::lock_guard lock(link->mu);
        // With the bridge gone, createStack accepts this device again, provided it is still open.
        link->bridge.reset();
    }
    std::shared_ptr<Link> link;
};

// Matches exact lower-case names. An unknown one becomes an error, and setLogLevel then leaves the
// current level as it was.
Result<LogLevel> parseLevel(std::string_view level) {
    if (level == "debug") return LogLevel::Debug;
    if (level == "info") return LogLevel::Info;
    if (level == "warning" || level == "warn") return LogLevel::Warning;
    if (level == "error") return LogLevel::Error;
    if (level == "none" || level == "silent") return LogLevel::None;
    return makeError("unknown log level \"" + std::string(level) + "\"");
}

class ProcessBridge final : public core::TunBridge {
  public:
    Status setLogLevel(std::string_view level) override {
        auto l = parseLevel(level);
        if (!l) return l.error();
        tunbridge::setLogLevel(*l);
        return std::nullopt;
    }

    Result<std::shared_ptr<core::SocksProxy>> makeProxy(const core::ProxyURL& url) override {
        if (url.scheme != "socks5" && url.scheme != "socks5h") {
            return makeError("unsupported proxy scheme \"" + url.scheme + "\"");
        }
        addrinfo hints{};
        // Without a socket type, getaddrinfo may list the same address once per type.
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* res = nullptr;
        std::string port = std::to_string(url.port);
        if (int rc = getaddrinfo(url.host.c_str(), port.c_str(), &hints, &res); rc != 0 || !res) {
            return makeError("resolve \"" + url.host + "\": " + gai_strerror(rc));
        }
        auto proxy = std::make_shared<Socks5Proxy>();
        // Only the first result is kept, and it is looked up just once: a later change in DNS
        // needs a new proxy object. The family is not restricted, hence the copy by ai_addrlen.
        std::memcpy(&proxy->address.addr, res->ai_addr, res->ai_addrlen);
        proxy->address.len = res->ai_addrlen;
        proxy->address.text = url.host + ":" + port;
        freeaddrinfo(res);
        return std::shared_ptr<core::SocksProxy>(std::move(proxy));
    }

    void setForwarderProxy(std::shared_ptr<core::SocksProxy> proxy) override {
        std::lock_guard lock(mu_);
        // Null, or a proxy of another implementation, leaves proxy_ empty, and createStack then
        // reports that no proxy is set.
        proxy_ = std::dynamic_pointer_cast<Socks5Proxy>(proxy);
    }

    Result<std::shared_ptr<core::TunDevice>> openTun(std::string_view name, int mtu) override {
        auto tun = Tun::open(name, mtu, offload_);
        if (!tun) return tun.error();
        auto link = std::make_shared<Link>();
        link->tun = std::move(*tun);
        return std::shared_ptr<core::TunDevice>(std::make_shared<Device>(link, std::string(name)));
    }

    Result<std::shared_ptr<core::NetStack>> createStack(core::TunDevice& device) override {
        auto* dev = dynamic_cast<Device*>(&device);
        if (!dev) return makeError("not a device of this bridge");
        std::shared_ptr<Socks5Proxy> proxy;
        {
            std::lock_guard lock(mu_);
            // Take a reference and let go of mu_ before locking the link, so the two mutexes are
            // never held together here.
            proxy = proxy_;
        }
        if (!proxy) return makeError("no forwarder proxy set");
        // Held until the bridge is stored, so the device cannot be closed between the check below
        // and the start.
        std::lock_guard lock(dev->link->mu);
        if (!dev->link->tun) return makeError("device is closed");
        // One stack per device: the bridge counts as present until Stack::wait has cleared it,
        // even if it was already stopped.
        if (dev->link->bridge) return makeError("device already has a stack");
        auto bridge = Bridge::start(dev->link->tun->fd(), dev->link->tun->mtu(), proxy->address, {},
                                    dev->link->tun->offload());
        if (!bridge) return bridge.error();
        dev->link->bridge = std::move(*bridge);
        return std::shared_ptr<core::NetStack>(std::make_shared<Stack>(dev->link));
    }

    void setOffload(bool on) { offload_ = on; }

  private:
    // TUN offloads (virtio-net header, TSO both ways): about half the CPU per byte and more
    // throughput in every direction measured (bench/tunbridge). Falls back to plain packets.
    std::atomic<bool> offload_{true};
    std::mutex mu_;
    std::shared_ptr<Socks5Proxy> proxy_;
};

ProcessBridge& instance() {
    static ProcessBridge bridge;
    return bridge;
}

}  // namespace

core::TunBridge& processBridge() {
    return instance();
}

void setTunOffload(bool on) {
    instance().setOffload(on);
}

// Takes ownership of fd. The offload argument is used as given; setTunOffload has no influence on
// adopted devices.
std::shared_ptr<core::TunDevice> adoptTun(int fd, std::string_view name, int mtu, bool offload) {
    auto link = std::make_shared<Link>();
    link->tun = Tun::adopt(UniqueFd(fd), std::string(name), mtu, offload);
    return std::make_shared<Device>(link, std::string(name));
}

}  // namespace tarvik::tunbridge
