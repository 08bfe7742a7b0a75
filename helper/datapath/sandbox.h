// The confinement of the helper's data-path process: the proxy core and the TUN bridge face the
// network, so they run without root, capabilities, files or any system call they do not use.
#pragma once

#include <sys/types.h>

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

}  // namespace tarvik::helper::datapath
