#include "helper/split/proc_events.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvik::helper::split {
namespace {

// The connector's datagrams are small; a larger one is not ours to read.
constexpr size_t kMaxDatagram = 4096;

}  // namespace

std::optional<ExecEvent> parseProcEvent(std::span<const uint8_t> d) {
    if (d.size() < NLMSG_HDRLEN + sizeof(cn_msg)) return std::nullopt;
    nlmsghdr nl{};
    std::memcpy(&nl, d.data(), sizeof nl);
    if (nl.nlmsg_len < NLMSG_HDRLEN + sizeof(cn_msg) || nl.nlmsg_len > d.size())
        return std::nullopt;
    cn_msg cn{};
    std::memcpy(&cn, d.data() + NLMSG_HDRLEN, sizeof cn);
    if (cn.id.idx != CN_IDX_PROC || cn.id.val != CN_VAL_PROC) return std::nullopt;
    const size_t at = NLMSG_HDRLEN + sizeof(cn_msg);
    if (cn.len < sizeof(proc_event) || at + cn.len > nl.nlmsg_len) return std::nullopt;
    proc_event ev{};
    std::memcpy(&ev, d.data() + at, sizeof ev);
    if (ev.what != proc_event::PROC_EVENT_EXEC) return std::nullopt;
    if (ev.event_data.exec.process_tgid <= 0) return std::nullopt;
    return ExecEvent{ev.event_data.exec.process_tgid};
}

Result<ProcEvents> ProcEvents::open() {
    UniqueFd fd(::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR));
    if (!fd) return sysError("process events: socket", errno);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = CN_IDX_PROC;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return sysError("process events: bind", errno);
    // Room for a burst of execs (a build, a browser starting): fewer lost events to make up for
    // by looking at every process. Past the system's limit where allowed (CAP_NET_ADMIN).
    int bytes = 4 << 20;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);

    // nlmsghdr, cn_msg (whose data is the operation), the operation.
    nlmsghdr nl{};
    cn_msg cn{};
    proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
    uint8_t msg[NLMSG_HDRLEN + sizeof(cn_msg) + sizeof op] = {};
    nl.nlmsg_len = sizeof msg;
    nl.nlmsg_type = NLMSG_DONE;
    nl.nlmsg_pid = static_cast<uint32_t>(::getpid());
    cn.id.idx = CN_IDX_PROC;
    cn.id.val = CN_VAL_PROC;
    cn.len = sizeof op;
    std::memcpy(msg, &nl, sizeof nl);
    std::memcpy(msg + NLMSG_HDRLEN, &cn, sizeof cn);
    std::memcpy(msg + NLMSG_HDRLEN + sizeof cn, &op, sizeof op);
    if (::send(fd.get(), msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg))
        return sysError("process events: subscribe", errno);
    return ProcEvents(std::move(fd));
}

Result<std::optional<ExecEvent>> ProcEvents::nextExec(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    alignas(nlmsghdr) uint8_t buf[kMaxDatagram];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() < 0) return std::optional<ExecEvent>();
        pollfd p{fd_.get(), POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sysError("process events: poll", errno);
        if (n == 0) return std::optional<ExecEvent>();
        ssize_t got = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Events were dropped while the buffer was full: the caller looks at the processes
        // itself, and the stream goes on.
        if (got < 0 && errno == ENOBUFS) return std::optional<ExecEvent>(ExecEvent{0, true});
        if (got < 0) return sysError("process events: recv", errno);
        if (auto ev = parseProcEvent({buf, static_cast<size_t>(got)})) return ev;
    }
}

}  // namespace tarvik::helper::split
