// The confinement of the helper's data-path process: the proxy core and the TUN bridge face the
// network, so they run without root, capabilities, files or any system call they do not use.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace tarvik::helper::datapath {

struct SandboxIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Called once, single-threaded, as root, before any input is read. In order: resource limits,
// the uid and gid (no supplementary groups; with them every capability goes), no-new-privs,
// Landlock with no file access at all, then the seccomp allow-list. Refuses uid or gid 0.
Status enterSandbox(const SandboxIdentity& id);

// What this kernel's Landlock cannot confine of what the sandbox asks for, as one log line;
// empty when it confines all of it. For tarvikd's start, so that a weaker sandbox is never silent.
std::string landlockGaps();
// The same for a probe's outcome: abi as landlock_create_ruleset(..., VERSION) returned it, err
// its errno when it failed.
std::string landlockGapsFor(long abi, int err);

}  // namespace tarvik::helper::datapath
