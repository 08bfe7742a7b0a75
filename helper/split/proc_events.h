// The kernel's process-event connector: tarvikd hears of every exec on the machine as it
// happens, and places a listed program before it has opened much. Subscribing needs
// CAP_NET_ADMIN, and the kernel answers only in the initial network namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"
#include "helper/fileio.h"

namespace tarvik::helper::split {

// One exec: the process (its thread group) that now runs a new program.
struct ExecEvent {
    pid_t pid = 0;
    // The kernel dropped events while the socket's buffer was full (pid is then 0): whoever
    // places processes looks at all of them again.
    bool lost = false;
};

// One datagram from the connector; nothing for anything but a whole exec event (other events,
// short or malformed messages).
std::optional<ExecEvent> parseProcEvent(std::span<const uint8_t> datagram);

class ProcEvents {
  public:
    // Subscribes. Errors read "process events: ...".
    static Result<ProcEvents> open();

    // The next exec within `timeout` (or word that some were lost); nothing when none came.
    // Other events are passed over.
    Result<std::optional<ExecEvent>> nextExec(std::chrono::milliseconds timeout);

    int fd() const { return fd_.get(); }

  private:
    explicit ProcEvents(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace tarvik::helper::split
