// Asking the system's polkit authority whether a local process may control the tunnel.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "helper/peer.h"

namespace tarvik::helper::polkit {

// The action that covers every request on the helper's socket (see packaging/*.policy).
inline constexpr std::string_view kControlAction = "org.tarvik.vpn.control";

// How long one question may take before the answer counts as "no".
inline constexpr std::chrono::seconds kTimeout{25};

// Questions open with the authority at once; more wait for their turn, and past kMaxWaiting
// waiting ones the answer is "no" at once. Each waiting client holds a thread, and the client
// caps bound those already.
inline constexpr size_t kMaxChecks = 4;
inline constexpr size_t kMaxWaiting = 64;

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

// The effective uid of a /proc/PID/status text (its "Uid:" line).
Result<uid_t> parseEffectiveUid(std::string_view status);

// The subject for a connected peer: start time and uid from /proc, read while the peer's pidfd
// shows that the pid still is the process that connected (Debian 12's polkit 122 takes no
// pidfd in the subject itself). The uid there must still be the one it connected with.
Result<Subject> peerSubject(const PeerProcess& peer, const std::string& procRoot = "/proc");

// Asks the authority on the system bus (DBUS_SYSTEM_BUS_ADDRESS, when set) without user
// interaction. Success only for an explicit "authorized"; anything else, a challenge
// included, is an error with the prefix "polkit: ". All questions of the process share one
// bus connection, made on first use and again after it dropped, on a thread of its own.
Status checkAuthorization(const Subject& subject, std::string_view action,
                          std::chrono::milliseconds timeout = kTimeout);

}  // namespace tarvik::helper::polkit
