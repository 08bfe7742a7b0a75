#include "helper/netwatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/log.h"
#include "helper/debounce.h"

namespace tarvik::helper {
namespace {

constexpr unsigned kGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

// Only a message's arrival matters, so a longer one may be cut short.
constexpr size_t kReceiveBuffer = 16 * 1024;
// Messages taken per wake-up before the stop descriptor is looked at again.
constexpr int kMaxReadsPerWake = 256;

// Milliseconds from now until `due`, as poll wants them.

}  // namespace

Result<std::unique_ptr<NetWatch>> NetWatch::start(Callback onChange, Timing timing) {
    UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!sock) return sysError("netlink socket", errno);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = kGroups;
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return sysError("netlink bind", errno);
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) return sysError("eventfd", errno);

    auto w = std::make_unique<NetWatch>(Token{}, std::move(sock), std::move(stop),
                                        std::move(onChange), timing);
    try {
        w->thread_ = std::thread(&NetWatch::run, w.get());
    } catch (const std::system_error& e) {
        return makeError(std::string("netwatch thread: ") + e.what());
    }
    return w;
}

NetWatch::NetWatch(Token, UniqueFd netlink, UniqueFd stop, Callback onChange, Timing timing)
    : netlink_(std::move(netlink)),
      stop_(std::move(stop)),
      onChange_(std::move(onChange)),
      timing_(timing) {}

NetWatch::~NetWatch() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    // Cannot fail short of a counter overflow, and we write once.
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
}

bool NetWatch::drain(bool& broken) {
    bool changed = false;
    char buf[kReceiveBuffer];
    for (int i = 0; i < kMaxReadsPerWake; ++i) {
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(netlink_.get(), buf, sizeof buf, 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // The kernel dropped messages for want of room: what they said is lost, so assume
            // the worst. The socket goes on working.
            if (errno == ENOBUFS) {
                changed = true;
                continue;
            }
            log::line("netwatch: " + sysError("receive", errno).text);
            broken = true;
            break;
        }
        // Only the kernel speaks for the routing tables.
        if (from.nl_pid == 0) changed = true;
    }
    return changed;
}

void NetWatch::run() {
    runDebounced(
        stop_.get(), netlink_.get(), {timing_.quiet, timing_.maxDelay},
        [this](bool& broken) { return drain(broken); }, [this] { onChange_(); }, "netwatch");
}

}  // namespace tarvik::helper
