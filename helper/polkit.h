// Asking the system's polkit authority whether a local process may control the tunnel.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvik::helper::polkit {

// The action that covers every request on the helper's socket (see packaging/*.policy).
inline constexpr std::string_view kControlAction = "org.tarvik.vpn.control";

// How long one question may take before the answer counts as "no".
inline constexpr std::chrono::seconds kTimeout{25};

// A "unix-process" subject: the start time lets the authority tell a reused pid from the
// process that actually connected.
struct Subject {
    pid_t pid = 0;
    uint64_t startTime = 0;  // clock ticks after boot, as in /proc/PID/stat
    uid_t uid = 0;
};

// Field 22 (starttime) of a /proc/PID/stat line. The command name in field 2 may hold blanks
// and parentheses, so fields are counted from the last ')'.
Result<uint64_t> parseStartTime(std::string_view statLine);

// The subject for a process, read from procRoot/PID/stat.
Result<Subject> processSubject(pid_t pid, uid_t uid, const std::string& procRoot = "/proc");

// Asks the authority on the system bus (DBUS_SYSTEM_BUS_ADDRESS, when set) without user
// interaction. Success only for an explicit "authorized"; anything else, a challenge
// included, is an error with the prefix "polkit: ".
Status checkAuthorization(const Subject& subject, std::string_view action,
                          std::chrono::milliseconds timeout = kTimeout);

}  // namespace tarvik::helper::polkit
