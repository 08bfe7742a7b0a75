// tarvikd's side of one data-path process: starting it, asking it, hearing its counters, and
// knowing at once when it dies.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "helper/datapath/sandbox.h"
#include "helper/datapath/wire.h"

namespace tarvik::helper::datapath {

// Long enough for a loaded machine; the core only opens its listeners and the bridge its loop.
inline constexpr std::chrono::seconds kRequestDeadline{15};
// Fresh counters for "status": past this the last ones pushed are good enough.
inline constexpr std::chrono::milliseconds kCounterDeadline{500};
// The longest text taken from the process for one reply or log line, escapes included: it ends up
// in replies and in the log, where it must not pass for tarvikd's own.
inline constexpr size_t kMaxDataPathText = 240;
// Everything the process says (error replies and what it writes to standard error) is logged
// and returned with this in front.
inline constexpr std::string_view kDataPathPrefix = "data path: ";
// How long an orderly stop may take before the process is killed.
inline constexpr std::chrono::seconds kStopDeadline{3};

struct Channel;  // shared with the reader thread

class DataPathProcess {
  public:
    // Called once, on a thread of its own, when the process ends without being stopped.
    using DeathHandler = std::function<void(const std::string& why)>;

    static Result<std::unique_ptr<DataPathProcess>> spawn(const SandboxIdentity& id,
                                                          const SandboxPorts& ports,
                                                          DeathHandler onDeath);
    ~DataPathProcess();  // stops the process: closes the channel, waits, kills past the deadline
    DataPathProcess(const DataPathProcess&) = delete;
    DataPathProcess& operator=(const DataPathProcess&) = delete;

    // One request at a time; the reply's error text, or nothing on success.
    Status request(Kind kind, std::string_view payload = {},
                   std::chrono::milliseconds deadline = kRequestDeadline);
    // Starts the core, then the stack on the device (the descriptor is passed, not taken). Errors
    // read "xray start: ..." or "netstack: ..." by the part that failed.
    Status start(const StartRequest& request, int deviceFd);

    const std::atomic<int64_t>& up() const;
    const std::atomic<int64_t>& down() const;
    pid_t pid() const { return pid_; }

  private:
    DataPathProcess(pid_t pid, int pidfd, std::shared_ptr<Channel> ch)
        : pid_(pid), pidfd_(pidfd), ch_(std::move(ch)) {}

    Result<Message> exchange(Kind kind, std::string_view payload, int fd,
                             std::chrono::milliseconds deadline);

    pid_t pid_;
    int pidfd_;
    std::shared_ptr<Channel> ch_;
    std::mutex requestMu_;  // one request in flight
    std::thread reader_;
    std::thread stderrReader_;  // ends when the process (the pipe's only writer) is gone
};

// What the process writes to standard error, read from fd until its end: each line that is not
// empty logged as kDataPathPrefix plus log::printableLine of it. The rest of an over-long line is
// read and dropped.
void relayStderr(int fd);

// How a process ended, for the log: "exited with status 1", "killed by signal 9".
std::string describeExit(int pidfd);

}  // namespace tarvik::helper::datapath
