#include "helper/peer.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "helper/unix_socket.h"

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
        return sysError("peer credentials", errno);
    }
    return PeerCred{cred.pid, cred.uid};
}

}  // namespace tarvik::helper
