// Who may talk to the helper: root always; in pkexec mode also the user who ran pkexec; as a
// system service any other user whom polkit authorizes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "common/error.h"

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

}  // namespace tarvik::helper
