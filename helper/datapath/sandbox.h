// The confinement of the helper's data-path process: the proxy core and the TUN bridge face the
// network, so they run without root, capabilities, files or any system call they do not use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/error.h"

namespace tarvik::helper::datapath {

struct SandboxIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The TCP ports the data path uses besides its listeners. Where the kernel has Landlock's
// network rules (6.7 and later) every other TCP connect and bind is refused, whatever the
// address; the firewall pins the addresses.
struct SandboxPorts {
    uint16_t server = 0;  // the VPN server's port; 0: no connection out at all
};

// Called once, single-threaded, as root, before any input is read. In order: resource limits,
// the uid and gid (no supplementary groups; with them every capability goes), no-new-privs,
// Landlock with no file access at all and TCP to the server's port and the listeners' only,
// then the seccomp allow-list. Refuses uid or gid 0.
Status enterSandbox(const SandboxIdentity& id, const SandboxPorts& ports);

// What this kernel's Landlock cannot confine of what the sandbox asks for, as one log line;
// empty when it confines all of it. For tarvikd's start, so that a weaker sandbox is never silent.
std::string landlockGaps();
// The same for a probe's outcome: abi as landlock_create_ruleset(..., VERSION) returned it, err
// its errno when it failed.
std::string landlockGapsFor(long abi, int err);

}  // namespace tarvik::helper::datapath
