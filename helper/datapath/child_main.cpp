/*
 * Takes the process from its arguments into the sandbox, then answers one message at a time on the
 * channel. A start message builds the core first and the stack second; teardown runs the other way
 * round, because the stack hands its connections to the core. Unless a send fails, a request ends
 * in exactly one Ok or failure reply, since the parent matches replies to requests by counting
 * them. A closed channel or a failed send ends the loop and the process.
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
#include "common/traffic.h"
#include "common/unique_fd.h"
#include "helper/datapath/core_handoff.h"
#include "helper/datapath/proxy_document.h"
#include "helper/datapath/sandbox.h"
#include "helper/datapath/wire.h"
#include "proxy/instance.h"
#include "tunbridge/device_stack.h"

namespace tarvik::helper::datapath {
namespace {

// Accepts the text only if all of it is a number that fits T: "443x" stops short of the end, and
// an empty or overflowing text sets ec.
template <typename T>
bool parseNumber(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

[[noreturn]] void onTerminate() {
    std::string what = "unknown exception";
    // Null when terminate was called without an exception in flight; the default text then stays.
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        } catch (...) {
        }
    }
    log::line("uncaught exception: " + what + "; the tunnel goes down");
    // A terminate handler must not return. abort() works even with SIGABRT blocked, as the spawn
    // leaves it, so the parent sees a death by signal.
    std::abort();
}

// What runs in this process: one core instance and one stack.
struct DataPath {
    int sock = -1;
    // The member order matters when an exception skips stopAll(): destruction runs backwards, so
    // the core goes last.
    std::shared_ptr<proxy::Instance> instance;
    std::unique_ptr<CoreHandoff> handoff;  // outlives the stack, which hands over through it
    std::unique_ptr<tunbridge::DeviceStack> stack;
    // Totals last sent. No real total is -1, so the first reply sends counters even when both are
    // 0.
    Traffic sent{-1, -1};

    Status startCore(const config::TunnelSettings& settings) {
        if (instance) return makeError("already running");
        auto doc = proxyDocument(settings);
        if (!doc) return doc.error();
        auto created = proxy::Instance::create(std::move(*doc));
        if (!created) return wrap("xray", created.error());
        if (auto err = (*created)->start()) {
            (*created)->close();
            return err;
        }
        // Set only once the core has started, so a failed start leaves nothing that would make the
        // next one "already running".
        instance = std::move(*created);
        return std::nullopt;
    }

    Status startStack(const StartRequest& request, UniqueFd device) {
        if (stack) return makeError("stack already running");
        // UDP flows take the core's SOCKS5 port; TCP too, unless handed over in-process.
        auto proxy = tunbridge::proxyAt("127.0.0.1", config::kSocksInboundPort);
        if (!proxy) return proxy.error();
        tunbridge::setLogLevel(tunbridge::LogLevel::Warning);
        // The handoff refers to *instance, so stopAll() drops both together. Without tcpHandoff it
        // stays null and TCP goes through the SOCKS5 port as well.
        if (request.tcpHandoff && !handoff) handoff = std::make_unique<CoreHandoff>(*instance);
        auto started = tunbridge::DeviceStack::start(
            tunbridge::Tun::adopt(std::move(device), request.deviceName, request.mtu,
                                  request.offload),
            *proxy, handoff.get());
        if (!started) return started.error();
        stack = std::move(*started);
        return std::nullopt;
    }

    // The core, then the stack on the device; the reply says which of them failed.
    Status start(std::string_view payload, UniqueFd device) {
        auto request = decodeStart(payload);
        // The Status returned from here on says whether the reply went out, not whether the start
        // worked; a refused start keeps the loop running.
        if (!request) return reply(Kind::CoreFailed, request.error());
        if (!device) return reply(Kind::StackFailed, makeError("no device descriptor"));
        if (auto err = startCore(request->settings)) return reply(Kind::CoreFailed, *err);
        if (auto err = startStack(*request, std::move(device))) {
            stopAll();
            return reply(Kind::StackFailed, *err);
        }
        return reply(Kind::Ok, std::nullopt);
    }

    // The core keeps running, so the reply that follows can still carry its final totals.
    void stopStack() { stack.reset(); }

    // Every step tolerates null, so this may run after a failed start and again when serve() ends.
    void stopAll() {
        stopStack();
        if (instance) instance->close();
        handoff.reset();
        instance.reset();
    }

    // With {100, 200} already sent, an unchanged reading sends nothing and {150, 200} does;
    // `always` answers an explicit read either way.
    Status pushCounters(bool always = false) {
        Traffic now = instance ? instance->traffic() : Traffic{};
        if (!always && now.up == sent.up && now.down == sent.down) return std::nullopt;
        sent = now;
        return sendMessage(sock, Kind::Counters, encodeCounters(now.up, now.down));
    }

    // Counters go ahead of the reply: the parent stores them before it wakes the requester, which
    // then reads totals no older than the answer.
    Status reply(Kind failed, Status result) {
        if (auto err = pushCounters()) return err;
        if (result) return sendMessage(sock, failed, result->text);
        return sendMessage(sock, Kind::Ok, "");
    }

    // Until tarvikd closes its end (or goes away): then everything stops and the process ends.
    int serve() {
        for (;;) {
            auto got = receiveMessage(sock);
            if (!got) {
                log::line(got.error().text);
                break;
            }
            if (!*got) break;  // tarvikd closed the channel: an orderly stop
            Message& m = **got;
            UniqueFd fd(m.fd);  // whatever the kind, a descriptor that came is ours to close
            Status sent;
            switch (m.kind) {
                case Kind::Start:
                    sent = start(m.payload, std::move(fd));
                    break;
                case Kind::StopStack:
                    stopStack();
                    // The failure kind is used only with an error, so this answers Ok.
                    sent = reply(Kind::CoreFailed, std::nullopt);
                    break;
                case Kind::ReadCounters:
                    sent = pushCounters(true);
                    if (!sent) sent = reply(Kind::CoreFailed, std::nullopt);
                    break;
                default:
                    // An unknown kind needs an answer too, or later replies would be matched to
                    // the wrong requests.
                    sent = reply(Kind::CoreFailed, makeError("unexpected message"));
            }
            if (sent) break;
        }
        stopAll();
        return 0;
    }
};

// The flag itself is argv[1], so "tarvikd --data-path 990 990 443" makes the five arguments.
bool parseArguments(int argc, char** argv, SandboxIdentity& id, SandboxPorts& ports) {
    return argc == 5 && parseNumber(std::string_view(argv[2]), id.uid) &&
           parseNumber(std::string_view(argv[3]), id.gid) &&
           parseNumber(std::string_view(argv[4]), ports.server);
}

}  // namespace

int runDataPath(int argc, char** argv) {
    // tarvikd reads our standard error and logs each line with its time and "data path: ".
    log::setClock(log::Clock::None);
    // Covers exceptions that escape other threads, which the try block below cannot catch.
    std::set_terminate(onTerminate);
    SandboxIdentity id;
    SandboxPorts ports;
    if (!parseArguments(argc, argv, id, ports)) {
        log::line("usage: tarvikd --data-path UID GID PORT");
        return 2;
    }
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
