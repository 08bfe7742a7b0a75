/*
 * Puts the data-path process behind the ordinary proxy core and TUN bridge interfaces. Loading and
 * creating only store text; starting an instance spawns the process, sends it the document and
 * records it as the current one. A stack can be created only after that, because the recorded
 * process is the one that receives the device's descriptor. Closing the instance clears the record
 * and drops its references to the process.
 */
#include "helper/datapath/remote_ports.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "common/log.h"
#include "core/engine.h"
#include "helper/core_document.h"
#include "helper/datapath/process.h"
#include "proxy/version.h"
#include "tunbridge/tun_device.h"

namespace tarvik::helper::datapath {
namespace {

struct Shared {
    std::mutex mu;
    RemoteSetup setup;
    // Run numbers start at 1 and are not used twice, so 0 in currentRun means that no instance is
    // recorded.
    uint64_t lastRun = 0;
    uint64_t currentRun = 0;
    // Weak, so that this record does not keep a process alive after its instance has closed.
    std::weak_ptr<DataPathProcess> current;  // the running instance's process
};

Shared& shared() {
    static Shared s;
    return s;
}

struct Document final : core::ProxyConfig {
    std::string text;
};

struct Counters final : core::ProxyStats {
    std::shared_ptr<DataPathProcess> process;
    // Asks the process first: a status read just after a transfer must include it.
    const std::atomic<int64_t>* counter(std::string_view name) const override {
        if (name != core::kUplinkCounter && name != core::kDownlinkCounter) return nullptr;
        // If this fails or times out, the last totals pushed are used. The pointers returned lead
        // into the process's channel, so they are valid only while the process object lives.
        process->request(Kind::ReadCounters, "", -1, kCounterDeadline);
        if (name == core::kUplinkCounter) return &process->up();
        if (name == core::kDownlinkCounter) return &process->down();
        return nullptr;
    }
};

struct Instance final : core::ProxyInstance {
    std::string document;
    std::shared_ptr<DataPathProcess> process;
    Counters counters;
    uint64_t run = 0;

    Status start() override {
        if (process) return makeError("already started");
        RemoteSetup setup;
        {
            std::lock_guard lock(shared().mu);
            setup = shared().setup;
            run = ++shared().lastRun;
        }
        SandboxPorts ports{.server = coreDocumentServerPort(document)};
        // The run number goes with the report, so that the receiver can compare it with
        // currentRun() and tell an earlier process from the present one.
        auto spawned = DataPathProcess::spawn(
            setup.identity, ports, [onLoss = setup.onLoss, run = run](const std::string& why) {
                if (onLoss) onLoss(run, why);
            });
        if (!spawned) return spawned.error();
        std::shared_ptr<DataPathProcess> p = std::move(*spawned);
        // On failure p holds the only reference, and dropping it stops the process again.
        if (auto err = p->request(Kind::StartCore, document)) return err;
        process = p;
        counters.process = p;
        // Recorded only after the core has started, so createStack() does not find a process
        // without one.
        std::lock_guard lock(shared().mu);
        shared().current = p;
        shared().currentRun = run;
        return std::nullopt;
    }

    void close() override {
        {
            std::lock_guard lock(shared().mu);
            // A later instance may have taken the record: if this is run 1 and currentRun is 2,
            // the record must stay. A second close(), as from the destructor, finds nothing of its
            // own to clear.
            if (shared().currentRun == run) {
                shared().currentRun = 0;
                shared().current.reset();
            }
        }
        // Both references go after the lock is released, because stopping the process can wait up
        // to kStopDeadline and currentRun() needs the same lock.
        counters.process.reset();
        process.reset();  // the last reference stops the process
    }

    const core::ProxyStats* stats() const override { return process ? &counters : nullptr; }
    ~Instance() override { close(); }
};

struct Core final : core::ProxyCore {
    Result<std::shared_ptr<core::ProxyConfig>> load(std::string_view format,
                                                    std::string_view document) override {
        // Only the format is checked here; errors in the document itself come up in start(), when
        // the process loads it.
        if (format != core::kConfigFormat)
            return makeError("unsupported format \"" + std::string(format) + "\"");
        auto doc = std::make_shared<Document>();
        doc->text = std::string(document);
        return std::shared_ptr<core::ProxyConfig>(std::move(doc));
    }
    Result<std::shared_ptr<core::ProxyInstance>> create(const core::ProxyConfig& config) override {
        const auto* doc = dynamic_cast<const Document*>(&config);
        if (!doc) return makeError("not a document of this core");
        auto instance = std::make_shared<Instance>();
        instance->document = doc->text;
        return std::shared_ptr<core::ProxyInstance>(std::move(instance));
    }
    std::array<int, 3> version() const override {
        return {proxy::kVersionMajor, proxy::kVersionMinor, proxy::kVersionPatch};
    }
};

struct Proxy final : core::SocksProxy {
    std::string url;
};

// Created here, as root; read and written in the process.
struct Device final : core::TunDevice {
    std::unique_ptr<tunbridge::Tun> tun;
    std::string ifname;
    std::string name() const override { return ifname; }
    void close() override { tun.reset(); }
};

// Stops the process's stack; the process itself stops with the instance.
struct Stack final : core::NetStack {
    std::weak_ptr<DataPathProcess> process;
    void close() override {
        if (auto p = process.lock()) p->request(Kind::StopStack, "");
        process.reset();
    }
    // Nothing is left to do: the process answers StopStack only after its own stack has ended, and
    // close() waits for that answer up to the request deadline.
    void wait() override {}
};

struct Bridge final : core::TunBridge {
    std::mutex mu;
    std::string proxyURL;

    // The process sets its own level when it starts a stack.
    Status setLogLevel(std::string_view) override { return std::nullopt; }
    Result<std::shared_ptr<core::SocksProxy>> makeProxy(const core::ProxyURL& url) override {
        auto p = std::make_shared<Proxy>();
        p->url = url.scheme + "://" + url.host + ":" + std::to_string(url.port);
        return std::shared_ptr<core::SocksProxy>(std::move(p));
    }
    void setForwarderProxy(std::shared_ptr<core::SocksProxy> proxy) override {
        auto* p = dynamic_cast<Proxy*>(proxy.get());
        std::lock_guard lock(mu);
        // Null or a proxy of another bridge clears the URL, and createStack() then refuses.
        proxyURL = p ? p->url : "";
    }
    Result<std::shared_ptr<core::TunDevice>> openTun(std::string_view name, int mtu) override {
        auto tun = tunbridge::Tun::open(name, mtu, true);
        if (!tun) return tun.error();
        auto dev = std::make_shared<Device>();
        dev->tun = std::move(*tun);
        dev->ifname = std::string(name);
        return std::shared_ptr<core::TunDevice>(std::move(dev));
    }
    Result<std::shared_ptr<core::NetStack>> createStack(core::TunDevice& device) override {
        auto* dev = dynamic_cast<Device*>(&device);
        if (!dev || !dev->tun) return makeError("device is closed");
        std::shared_ptr<DataPathProcess> p;
        {
            std::lock_guard lock(shared().mu);
            p = shared().current.lock();
        }
        if (!p) return makeError("the data path process is not running");
        std::string url;
        {
            std::lock_guard lock(mu);
            url = proxyURL;
        }
        if (url.empty()) return makeError("no forwarder proxy set");
        // startStackParsed() splits this at the first three spaces, so the order is fixed and the
        // URL has to come last.
        std::string payload = dev->ifname + " " + std::to_string(dev->tun->mtu()) + " " +
                              (dev->tun->offload() ? "1" : "0") + " " + url;
        // The process works on its own copy of the descriptor; the one here stays open until the
        // device is closed.
        if (auto err = p->request(Kind::StartStack, payload, dev->tun->fd())) return *err;
        auto stack = std::make_shared<Stack>();
        stack->process = p;
        return std::shared_ptr<core::NetStack>(std::move(stack));
    }
};

}  // namespace

void configureRemotePorts(RemoteSetup setup) {
    // Once, at tarvikd's start: a kernel that confines the data path less says so in the log.
    if (auto gaps = landlockGaps(); !gaps.empty()) log::line(gaps);
    // Instance::start() copies the setup, so it has to be in place before the first start, and a
    // change reaches only processes started later.
    std::lock_guard lock(shared().mu);
    shared().setup = std::move(setup);
}

core::ProxyCore& remoteProxyCore() {
    static Core core;
    return core;
}

core::TunBridge& remoteTunBridge() {
    static Bridge bridge;
    return bridge;
}

uint64_t currentRun() {
    std::lock_guard lock(shared().mu);
    return shared().currentRun;
}

}  // namespace tarvik::helper::datapath
