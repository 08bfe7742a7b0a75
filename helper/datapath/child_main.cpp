/*
 * Checks the arguments, enters the sandbox and then serves requests from the channel one at a
 * time, until the channel ends. One DataPath holds what the requests start: a core instance made
 * from a document, and a stack made on a device descriptor. The core's counters go back over the
 * same channel as the replies. When the channel ends, the stack stops before the core and the
 * process exits with 0.
 */
#include "helper/datapath/child_main.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "common/log.h"
#include "core/engine.h"
#include "helper/datapath/sandbox.h"
#include "helper/datapath/wire.h"
#include "proxy/core_port.h"
#include "tunbridge/bridge_port.h"

namespace tarvik::helper::datapath {
namespace {

// The whole text has to be the number: "443" passes, while "443x", an empty text and a value too
// large for T fail.
template <typename T>
bool parseNumber(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Needed beside the try block in runDataPath(), which sees only its own thread: an exception that
// escapes another thread ends here. Ending by abort() makes tarvikd report a death by signal, not
// an exit status.
[[noreturn]] void onTerminate() {
    std::string what = "unknown exception";
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        } catch (...) {
        }
    }
    log::line("uncaught exception: " + what + "; the tunnel goes down");
    std::abort();
}

// What runs in this process: one core instance and one stack.
struct DataPath {
    int sock = -1;
    std::shared_ptr<core::ProxyInstance> instance;
    std::shared_ptr<core::TunDevice> device;
    std::shared_ptr<core::NetStack> stack;
    // No total is -1, so the first pushCounters() sends even while both counters are still 0.
    int64_t sentUp = -1, sentDown = -1;

    Status startCore(std::string_view document) {
        if (instance) return makeError("already running");
        auto& core = proxy::processCore();
        auto config = core.load(core::kConfigFormat, document);
        if (!config) return wrap("config", config.error());
        auto created = core.create(**config);
        if (!created) return wrap("xray", created.error());
        // instance is set only after start() has succeeded, since a set pointer counts as a
        // running core. After a failure a later StartCore may try again.
        if (auto err = (*created)->start()) {
            (*created)->close();
            return err;
        }
        instance = std::move(*created);
        return std::nullopt;
    }

    // "NAME MTU OFFLOAD PROXY-URL" with the device's descriptor.
    Status startStackParsed(std::string_view payload, int fd) {
        std::shared_ptr<core::TunDevice> adopted;
        std::string parts[4];
        size_t at = 0;
        for (int i = 0; i < 4; ++i) {
            size_t end = i == 3 ? payload.size() : payload.find(' ', at);
            if (end == std::string_view::npos) break;
            parts[i] = std::string(payload.substr(at, end - at));
            at = end + 1;
        }
        int mtu = 0, offload = -1;
        // An interface name has at most 15 characters on Linux, and 1280 is the smallest MTU that
        // IPv6 allows.
        bool shaped = !parts[0].empty() && parts[0].size() < 16 && parseNumber(parts[1], mtu) &&
                      mtu >= 1280 && mtu <= 65535 && parseNumber(parts[2], offload) &&
                      (offload == 0 || offload == 1);
        if (fd < 0) return makeError("no device descriptor");
        // Adopted before the request is judged, so that each error return below gives up the
        // descriptor too.
        adopted = tunbridge::adoptTun(fd, parts[0], mtu, offload == 1);  // owns fd from here on
        if (!shaped) return makeError("malformed stack request");
        if (stack) return makeError("stack already running");
        auto url = core::parseProxyURL(parts[3]);
        if (!url) return url.error();
        auto& bridge = tunbridge::processBridge();
        if (auto err = bridge.setLogLevel(core::kBridgeLogLevel)) return err;
        auto proxy = bridge.makeProxy(*url);
        if (!proxy) return wrap("proxy", proxy.error());
        bridge.setForwarderProxy(std::move(*proxy));
        auto created = bridge.createStack(*adopted);
        if (!created) return wrap("netstack", created.error());
        device = std::move(adopted);
        stack = std::move(*created);
        return std::nullopt;
    }

    // Does nothing when no stack runs, so StopStack then succeeds as well. The stack was made on a
    // reference to the device, so both are released only after wait() has returned.
    void stopStack() {
        if (device) device->close();
        if (stack) {
            stack->close();
            stack->wait();
        }
        device.reset();
        stack.reset();
    }

    void stopAll() {
        stopStack();
        if (instance) instance->close();
        instance.reset();
    }

    int64_t counter(std::string_view name) const {
        if (!instance || !instance->stats()) return 0;
        auto* c = instance->stats()->counter(name);
        return c ? c->load(std::memory_order_relaxed) : 0;
    }

    Status pushCounters(bool always = false) {
        int64_t up = counter(core::kUplinkCounter), down = counter(core::kDownlinkCounter);
        if (!always && up == sentUp && down == sentDown) return std::nullopt;
        sentUp = up;
        sentDown = down;
        return sendMessage(sock, Kind::Counters, encodeCounters(up, down));
    }

    Status reply(Status result) {
        if (result) return sendMessage(sock, Kind::Failed, result->text);
        return sendMessage(sock, Kind::Ok, "");
    }

    // Until tarvikd closes its end (or goes away): then everything stops and the process ends.
    int serve() {
        // tarvikd matches replies to requests by counting them, so a request must never get two
        // replies, and an unknown kind still needs one.
        for (;;) {
            auto got = receiveMessage(sock);
            if (!got) {
                log::line(got.error().text);
                break;
            }
            if (!*got) break;  // tarvikd closed the channel: an orderly stop
            Message& m = **got;
            Status result;
            switch (m.kind) {
                case Kind::StartCore:
                    // Only StartStack uses a descriptor; one that comes with another kind would
                    // otherwise stay open in this process.
                    if (m.fd >= 0) ::close(m.fd);
                    result = startCore(m.payload);
                    break;
                case Kind::StartStack:
                    result = startStackParsed(m.payload, m.fd);
                    break;
                case Kind::StopStack:
                    if (m.fd >= 0) ::close(m.fd);
                    stopStack();
                    break;
                case Kind::ReadCounters:
                    if (m.fd >= 0) ::close(m.fd);
                    if (auto err = pushCounters(true)) result = err;
                    break;
                default:
                    if (m.fd >= 0) ::close(m.fd);
                    result = makeError("unexpected message");
            }
            // Counters go out before the reply: tarvikd reads the channel in order, so its copies
            // are fresh when its request returns. After ReadCounters this sends again only if the
            // totals have moved since.
            if (auto err = pushCounters()) break;
            if (auto err = reply(std::move(result))) break;
        }
        stopAll();
        return 0;
    }
};

bool parseArguments(int argc, char** argv, SandboxIdentity& id, SandboxPorts& ports) {
    return argc == 5 && parseNumber(std::string_view(argv[2]), id.uid) &&
           parseNumber(std::string_view(argv[3]), id.gid) &&
           parseNumber(std::string_view(argv[4]), ports.server);
}

}  // namespace

int runDataPath(int argc, char** argv) {
    // tarvikd reads our standard error and logs each line with its time and "data path: ".
    log::setClock(log::Clock::None);
    std::set_terminate(onTerminate);
    SandboxIdentity id;
    SandboxPorts ports;
    if (!parseArguments(argc, argv, id, ports)) {
        log::line("usage: tarvikd --data-path UID GID PORT");
        return 2;
    }
    // Without the sandbox no request is served, and the one waiting in tarvikd fails when the
    // channel closes.
    if (auto err = enterSandbox(id, ports)) {
        log::line(err->text);
        return 1;
    }
    try {
        DataPath dp;
        dp.sock = kChannelFd;
        return dp.serve();
    } catch (const std::exception& e) {
        log::line(std::string("exception: ") + e.what() + "; the tunnel goes down");
    } catch (...) {
        log::line("unknown exception; the tunnel goes down");
    }
    return 1;
}

}  // namespace tarvik::helper::datapath
