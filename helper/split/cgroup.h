// The cgroup v2 group that split tunnelling places excluded programs in. Its processes' sockets
// are matched by the firewall (`socket cgroupv2 level N "path"`), so the group must be one nft
// can name: nft resolves the path below /sys/fs/cgroup, where a hybrid hierarchy mounts cgroup2
// at "unified", and N is the group's depth below the cgroup2 root.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "helper/fileio.h"

namespace tarvik::helper::split {

inline constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";
inline constexpr std::string_view kGroupName = "tarvik-split";

struct Cgroup2 {
    std::string mountPoint;  // where cgroup2 is mounted ("/sys/fs/cgroup/unified")
    // The mount point relative to kCgroupRoot ("unified"; empty on a unified hierarchy).
    std::string nftPrefix;
};

// Where cgroup2 is mounted, from the text of /proc/self/mountinfo: the first cgroup2 mount of
// the hierarchy's root at or below kCgroupRoot. Errors read "split tunnelling: ...".
Result<Cgroup2> findCgroup2(std::string_view mountinfo);

struct Group {
    std::string dir;      // the group's directory
    std::string nftPath;  // what nft's match names ("unified/tarvik-split")
    int level = 1;        // its depth below the cgroup2 root
};

// The group `name` directly below the cgroup2 root.
Group groupIn(const Cgroup2& c, std::string_view name = kGroupName);

// Makes the group (0755) when it is not there and opens it, never through a symlink.
Result<UniqueFd> openGroup(const Group& g);

// Moves the process into the group (its children follow it from then on). Sockets it opened
// before stay where they were made.
Status placeProcess(int groupFd, pid_t pid);

// The real uid of a live process, from /proc/PID/status.
Result<uid_t> processUid(pid_t pid);

// The pids in the group now (its cgroup.procs).
Result<std::string> groupProcs(int groupFd);

}  // namespace tarvik::helper::split
