// The on-disk record of what a running tunnel changed on the machine. A helper killed outright
// cannot undo its changes; the next one reads this record at start-up and does it instead.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "helper/tunnel.h"

namespace tarvik::helper {

struct Leftovers {
    std::string serverIP;
    std::string gateway;  // may be empty: host route over the device alone
    std::string device;
    dnsState dns;
    // The helper stopped (a signal) with its tunnel taken down and the machine left blocked on
    // purpose: nothing is left to undo, and the next helper keeps the block. Server and device
    // are empty then.
    bool blocked = false;
};

// A JSON document; the backup bytes are base64 so that any bytes survive.
std::string encodeLeftovers(const Leftovers& l);
// Errors name the offending member, never its content.
Result<Leftovers> decodeLeftovers(std::string_view doc);

// The record is the file `name` relative to the directory descriptor dirFd (AT_FDCWD: name is
// an ordinary path); no symlink is followed at its last step.

// Replaces the file atomically (temporary file in the same directory, fsync, rename), mode 0600.
Status saveLeftovers(int dirFd, const std::string& name, const Leftovers& l);
// Missing already is fine.
void removeLeftovers(int dirFd, const std::string& name);

// Any file of tarvikd's own in a checked directory: written to a temporary file beside it
// (O_EXCL, never through a symlink, mode 0600), synced, and renamed over it.
Status replaceFileAt(int dirFd, const std::string& name, std::string_view bytes);

}  // namespace tarvik::helper
