// Who may talk to the helper: root always; in pkexec mode also the user who ran pkexec; as a
// system service any other user whom polkit authorizes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "common/error.h"
#include "helper/fileio.h"

namespace tarvik::helper {

struct PeerPolicy {
    bool once = false;
    std::optional<uid_t> pkexecUid;  // the invoking user in pkexec mode, if known
};

// The value of PKEXEC_UID as a uid; nothing when it is absent or not a plain decimal uid.
std::optional<uid_t> parseUid(const char* text);

enum class PeerVerdict {
    Allow,
    Refuse,
    AskPolkit,  // decided by the system's authority, once per connection
};

PeerVerdict peerVerdict(const PeerPolicy& policy, uid_t uid);

struct PeerCred {
    pid_t pid = 0;
    uid_t uid = 0;
};

// The credentials of the process at the other end of a connected unix socket.
Result<PeerCred> peerCred(int fd);

// The connecting process: its credentials, and a pidfd for the very process where the kernel
// offers one (SO_PEERPIDFD, Linux 6.5+), so that a pid reused meanwhile cannot pass for it.
struct PeerProcess {
    PeerCred cred;
    UniqueFd pidfd;  // invalid on older kernels
};

Result<PeerProcess> peerProcess(int fd);

// Success while cred.pid still names the process of the pidfd (a zombie counts: its pid is not
// free yet). Without a pidfd there is nothing to check against, and that passes.
Status stillSameProcess(const PeerProcess& peer);

// The "Pid:" value of a /proc/self/fdinfo text of a pidfd; -1 once the process is gone.
Result<long> parsePidfdPid(std::string_view fdinfo);

}  // namespace tarvik::helper
