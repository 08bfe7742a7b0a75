/*
 * Provides what the bridge's sessions share: a process-wide log threshold, a one-line text of the
 * counters and the opening of a connection to the proxy. The threshold is atomic, so it can change
 * while other threads log.
 */
#include "tunbridge/session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/log.h"
#include "tunbridge/tcp_stack.h"

namespace tarvik::tunbridge {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::Warning)};

}  // namespace

void setLogLevel(LogLevel level) {
    g_level = static_cast<int>(level);
}

bool logEnabled(LogLevel level) {
    // Relies on LogLevel values rising with severity. Relaxed order is enough, as no other data
    // depends on the level.
    return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}

void logLine(LogLevel level, const std::string& message) {
    if (logEnabled(level)) log::line("tunbridge: " + message);
}

std::string BridgeCounters::summary() const {
    std::string s =
        "packets in " + std::to_string(packetsIn) + " out " + std::to_string(packetsOut);
    // Starts at 1 to skip Drop::None.
    for (size_t i = 1; i < kDropReasons; ++i) {
        s += std::string(", dropped ") + dropName(static_cast<Drop>(i)) + " " +
             std::to_string(drops[i]);
    }
    s += ", tcp accepted " + std::to_string(tcpAccepted) + " failed " + std::to_string(tcpFailed) +
         " evicted " + std::to_string(tcpEvicted) + " timed out " + std::to_string(tcpTimedOut);
    s += ", udp sessions " + std::to_string(udpSessions) + " up " + std::to_string(udpDatagramsUp) +
         " down " + std::to_string(udpDatagramsDown) + " dropped " + std::to_string(udpDropped) +
         " evicted " + std::to_string(udpEvicted) + " refused " + std::to_string(udpRefused);
    // The last two figures come from static functions of TcpStack, not from this object.
    s += ", tcp refused " + std::to_string(tcpRefused) + ", stack memory " +
         std::to_string(TcpStack::memoryBytes()) + " segments over share " +
         std::to_string(TcpStack::segmentsOverShare());
    return s;
}

// Returns while the connection may still be in progress, so the caller has to wait for the
// outcome. On failure it returns -1 with errno set.
int connectProxy(const ProxyAddress& proxy) {
    int fd = ::socket(proxy.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&proxy.addr), proxy.len) < 0 &&
        errno != EINPROGRESS) {
        // close() may overwrite errno, which the caller needs for the reason.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace tarvik::tunbridge
