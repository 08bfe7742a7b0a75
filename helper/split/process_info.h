// What split tunnelling reads about a process before it places it: its owner, its program and
// its cgroup, through a pidfd, so that a pid that changed hands is never taken for the process
// it named.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"

namespace tarvik::helper::split {

// The real, effective, saved and filesystem ids of a /proc/PID/status text ("Uid:" or "Gid:").
struct Ids {
    uint32_t real = 0, effective = 0, saved = 0, fs = 0;
    bool allEqual() const { return real == effective && effective == saved && saved == fs; }
};
Result<Ids> parseIds(std::string_view status, std::string_view key);
// The "PPid:" value.
std::optional<pid_t> parseParent(std::string_view status);

// The cgroup v2 path of a /proc/PID/cgroup text (its "0::" line); empty when there is none.
std::string cgroupV2Path(std::string_view procCgroup);

// Whether a cgroup path is the systemd app scope (or service) the desktop session started the
// desktop entry `desktopId` in: "app-<launcher>-<id>-<n>.scope", "app-<id>-<n>.scope" or
// "app-<launcher>-<id>@<n>.service", the id without ".desktop" and its '-' escaped as "\x2d".
bool inAppScope(std::string_view cgroupPath, std::string_view desktopId);

// One process held by a pidfd.
class Process {
  public:
    static Result<Process> open(pid_t pid);

    pid_t pid() const { return pid_; }
    // The process has not been reaped: its pid still names it.
    bool alive() const;
    // /proc/PID/status, read while the pid is known to be this process's.
    Result<std::string> status() const;
    Result<std::string> cgroup() const;
    // /proc/PID/exe, read with the filesystem ids of the process's own user, so that the kernel
    // lets it be read without the capability to trace anyone else's (it then also refuses a
    // process that changed its ids, as a setuid program has).
    Result<std::string> exe(uint32_t uid, uint32_t gid) const;

  private:
    Process(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
    pid_t pid_;
    UniqueFd fd_;
};

}  // namespace tarvik::helper::split
