// The directory that holds tarvikd's socket, its lock and its recovery record. It is opened once,
// without following a symlink, and checked; every file in it is then reached relative to that
// descriptor. Launched through pkexec, the path on the command line may come from any program of
// the user's session, so nothing outside a directory that only root can change is ever touched.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "helper/fileio.h"
#include "helper/unix_socket.h"

namespace tarvik::helper {

// The one directory tarvikd makes under pkexec; any other must exist already.
inline constexpr std::string_view kDefaultSocketDir = "/run/tarvik";
inline constexpr std::string_view kLockName = "tarvikd.lock";
inline constexpr std::string_view kRecordName = "tarvikd.state";

struct DirRule {
    bool pkexec = false;  // the path may come from a user's program: the owner must be root
    uid_t self = 0;       // our effective uid: outside pkexec, the other acceptable owner
};

// Why a directory with this status may not hold tarvikd's files; nothing when it may. It must be
// a directory, owned by root (outside pkexec: root or rule.self), writable by its owner alone.
Status judgeSocketDir(const struct stat& st, const DirRule& rule);

struct SocketDir {
    UniqueFd fd;       // the checked directory
    std::string path;  // as named on the command line, for messages
    std::string name;  // the socket's file name in it
};

// Opens and checks the directory of socketPath. Outside pkexec the directory and its parents are
// made (0755) when missing; under pkexec only kDefaultSocketDir is.
Result<SocketDir> openSocketDir(const std::string& socketPath, const DirRule& rule);

// Opens and checks a directory of tarvikd's own state (Always require VPN) by the same rule.
// Outside pkexec it is made (0700) when missing; its parent must exist.
Result<UniqueFd> openStateDir(const std::string& path, const DirRule& rule);

// Takes the directory's lock (kLockName) for as long as the descriptor stays open. The error
// text is "another tarvikd is running" when another process holds it.
Result<UniqueFd> lockSocketDir(const SocketDir& dir);

// Removes a socket an earlier run left at the name (a socket only: anything else stays and is an
// error), then listens there with mode 0666. Before any other thread runs (see listenUnix).
Result<UniqueFd> listenInSocketDir(const SocketDir& dir);

// At exit: removes the socket if a socket is what the name holds.
void removeSocketFile(const SocketDir& dir);

}  // namespace tarvik::helper
