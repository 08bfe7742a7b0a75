#include "helper/peer.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "helper/unix_socket.h"

// Linux 6.5 and later; older headers lack the number, older kernels reject it (ENOPROTOOPT).
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tarvik::helper {

std::optional<uid_t> parseUid(const char* text) {
    if (!text || !*text) return std::nullopt;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    // (uid_t)-1 means "no user" to the kernel and can never be a peer.
    if (v == static_cast<uid_t>(-1)) return std::nullopt;
    return static_cast<uid_t>(v);
}

PeerVerdict peerVerdict(const PeerPolicy& policy, uid_t uid) {
    if (uid == 0) return PeerVerdict::Allow;
    // pkexec already asked this user once for the whole session; nobody else gets in.
    if (policy.once) {
        return policy.pkexecUid && *policy.pkexecUid == uid ? PeerVerdict::Allow
                                                            : PeerVerdict::Refuse;
    }
    return PeerVerdict::AskPolkit;
}

Result<PeerCred> peerCred(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return socketError(std::string("peer credentials"), errno);
    }
    return PeerCred{cred.pid, cred.uid};
}

Result<PeerProcess> peerProcess(int fd) {
    auto cred = peerCred(fd);
    if (!cred) return cred.error();
    PeerProcess peer{*cred, UniqueFd()};
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0) {
        peer.pidfd = UniqueFd(pidfd);
    } else if (errno != ENOPROTOOPT && errno != EINVAL) {
        // The kernel has it, so a failure means the peer is already gone.
        return socketError(std::string("peer pidfd"), errno);
    }
    return peer;
}

Result<long> parsePidfdPid(std::string_view fdinfo) {
    constexpr std::string_view kKey = "Pid:";
    for (size_t at = 0; at < fdinfo.size();) {
        size_t end = fdinfo.find('\n', at);
        if (end == std::string_view::npos) end = fdinfo.size();
        std::string_view line = fdinfo.substr(at, end - at);
        at = end + 1;
        if (line.substr(0, kKey.size()) != kKey) continue;
        line.remove_prefix(kKey.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        bool negative = !line.empty() && line.front() == '-';
        if (negative) line.remove_prefix(1);
        if (line.empty() || line.size() > 10) break;
        long v = 0;
        for (char c : line) {
            if (c < '0' || c > '9') return makeError("pidfd: bad Pid line");
            v = v * 10 + (c - '0');
        }
        return negative ? -v : v;
    }
    return makeError("pidfd: no Pid line");
}

Status stillSameProcess(const PeerProcess& peer) {
    if (!peer.pidfd) return std::nullopt;
    // 64 bytes per line at most, and a pidfd's fdinfo has a handful of lines.
    auto info = readWholeFile("/proc/self/fdinfo/" + std::to_string(peer.pidfd.get()), 4096);
    if (!info) return info.error();
    auto pid = parsePidfdPid(*info);
    if (!pid) return pid.error();
    if (*pid != peer.cred.pid)
        return makeError("peer process " + std::to_string(peer.cred.pid) + " is gone");
    return std::nullopt;
}

}  // namespace tarvik::helper
