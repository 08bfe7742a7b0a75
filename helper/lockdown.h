// Always require VPN. While it is on, tarvikd keeps the machine blocked whenever no tunnel is up
// (after "stop", across its own restarts, and from boot), letting out only what the desktop
// program needs to sign in, list the locations and connect, for that program's user alone. The
// setting is tarvikd's own, kept in a root-owned record, because the block must hold when no
// desktop program runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/resolvers.h"
#include "helper/firewall.h"

namespace tarvik::helper {

// The record's name in tarvikd's state directory.
inline constexpr std::string_view kLockdownName = "lockdown.json";
// More than the service's addresses plus every location's server.
inline constexpr size_t kMaxAllowed = 512;

struct Lockdown {
    bool on = false;
    bool shareLocalNetwork = true;  // the local network stays reachable while blocked
    uint32_t userUid = 0;           // whose programs may reach `allowed`
    std::vector<Endpoint> allowed;
};

// "address port" pairs separated by commas, at most kMaxAllowed; empty is none. Errors read
// "allow: ...".
Result<std::vector<Endpoint>> parseEndpoints(std::string_view list);

// A client's "lockdown" (its "always_require", "local_network" and "allow"), read at the door;
// peerUid is the client's uid. Errors read "always_require: ...", "local_network: ..." or
// "allow: ...".
Result<Lockdown> lockdownFrom(std::string_view alwaysRequire, std::string_view localNetwork,
                              std::string_view allow, uint32_t peerUid);

std::string encodeLockdown(const Lockdown& l);
// Errors name the member, never its value.
Result<Lockdown> decodeLockdown(std::string_view doc);

// The record, relative to the checked directory dirFd. A missing record is "off"; one that
// cannot be read or understood is an error, and the caller keeps the machine blocked.
Result<Lockdown> loadLockdown(int dirFd);
// Replaced atomically, mode 0600, synced before it counts.
Status saveLockdown(int dirFd, const Lockdown& l);

}  // namespace tarvik::helper
