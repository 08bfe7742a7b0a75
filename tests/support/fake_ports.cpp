#include "tests/support/fake_ports.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

namespace tarvik::testing {
namespace {

struct Config : core::ProxyConfig {};

struct Stats : core::ProxyStats {
    std::atomic<int64_t> up{0}, down{0};
    const std::atomic<int64_t>* counter(std::string_view name) const override {
        if (name == "outbound>>>proxy>>>traffic>>>uplink") return &up;
        if (name == "outbound>>>proxy>>>traffic>>>downlink") return &down;
        return nullptr;
    }
};

struct Instance : core::ProxyInstance {
    Journal& journal;
    std::string failStart;
    bool withStats;
    Stats stat;
    bool closed = false;
    Instance(Journal& j, std::string fail, bool s)
        : journal(j), failStart(std::move(fail)), withStats(s) {}
    Status start() override {
        journal.add("start");
        if (!failStart.empty()) return makeError(failStart);
        return std::nullopt;
    }
    void close() override {
        if (closed) return;
        closed = true;
        journal.add("close");
    }
    const core::ProxyStats* stats() const override { return withStats ? &stat : nullptr; }
};

struct Proxy : core::SocksProxy {};

struct Device : core::TunDevice {
    Journal& journal;
    std::string ifname;
    int fd = -1;
    Device(Journal& j, std::string n, int f) : journal(j), ifname(std::move(n)), fd(f) {}
    ~Device() override { close(); }
    std::string name() const override { return ifname; }
    void close() override {
        if (fd == -2) return;
        if (fd >= 0) ::close(fd);
        fd = -2;
        journal.add("close tun");
    }
};

struct Stack : core::NetStack {
    Journal& journal;
    explicit Stack(Journal& j) : journal(j) {}
    void close() override { journal.add("close stack"); }
    void wait() override { journal.add("wait stack"); }
};

}  // namespace

Result<std::shared_ptr<core::ProxyConfig>> FakeProxyCore::load(std::string_view format,
                                                               std::string_view document) {
    journal.add("load " + std::string(format));
    lastDocument = std::string(document);
    if (!failLoad.empty()) return makeError(failLoad);
    if (!nlohmann::json::accept(document)) return makeError("invalid JSON");
    return std::shared_ptr<core::ProxyConfig>(std::make_shared<Config>());
}

Result<std::shared_ptr<core::ProxyInstance>> FakeProxyCore::create(const core::ProxyConfig&) {
    journal.add("create");
    if (!failCreate.empty()) return makeError(failCreate);
    auto inst = std::make_shared<Instance>(journal, failStart, withStats);
    inst->stat.up = uplink;
    inst->stat.down = downlink;
    return std::shared_ptr<core::ProxyInstance>(inst);
}

Status FakeTunBridge::setLogLevel(std::string_view level) {
    journal.add("log level " + std::string(level));
    return std::nullopt;
}

Result<std::shared_ptr<core::SocksProxy>> FakeTunBridge::makeProxy(const core::ProxyURL& url) {
    journal.add("proxy " + url.scheme + " " + url.host + " " + std::to_string(url.port));
    if (!failProxy.empty()) return makeError(failProxy);
    return std::shared_ptr<core::SocksProxy>(std::make_shared<Proxy>());
}

void FakeTunBridge::setForwarderProxy(std::shared_ptr<core::SocksProxy>) {
    journal.add("forwarder");
}

Result<std::shared_ptr<core::TunDevice>> FakeTunBridge::openTun(std::string_view name, int mtu) {
    journal.add("open tun " + std::string(name) + " " + std::to_string(mtu));
    if (!failOpen.empty()) return makeError(failOpen);
    int fd = -1;
    if (realTun) {
        fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) return makeError(std::string("open /dev/net/tun: ") + std::strerror(errno));
        struct ifreq ifr {};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, std::string(name).c_str(), IFNAMSIZ - 1);
        if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
            int e = errno;
            ::close(fd);
            return makeError(std::string("TUNSETIFF: ") + std::strerror(e));
        }
    }
    return std::shared_ptr<core::TunDevice>(
        std::make_shared<Device>(journal, std::string(name), fd));
}

Result<std::shared_ptr<core::NetStack>> FakeTunBridge::createStack(core::TunDevice&) {
    journal.add("create stack");
    if (!failStack.empty()) return makeError(failStack);
    return std::shared_ptr<core::NetStack>(std::make_shared<Stack>(journal));
}

}  // namespace tarvik::testing
