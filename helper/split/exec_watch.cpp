#include "helper/split/exec_watch.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "helper/fileio.h"

namespace tarvik::helper::split {
namespace {

// A wait for the next exec: the thread sleeps in poll until one comes.
constexpr std::chrono::hours kWait{1};

// Where the connector is looked for when it does not answer here: pid 1's network namespace,
// or, where that cannot be opened (a pid 1 with capabilities tarvikd lacks), the one tarvikd's
// parent runs in (the test world starts it from the initial namespace).
std::vector<std::string> namespaceCandidates() {
    return {"/proc/1/ns/net", "/proc/" + std::to_string(::getppid()) + "/ns/net"};
}

Result<ProcEvents> openIn(int nsFd) {
    std::optional<Result<ProcEvents>> out;
    try {
        std::thread([&out, nsFd] {
            // This thread alone moves; it ends right after.
            if (::setns(nsFd, CLONE_NEWNET) != 0) {
                out.emplace(sysError("process events: enter the initial network namespace", errno));
                return;
            }
            out.emplace(ProcEvents::open());
        }).join();
    } catch (const std::system_error& e) {
        return makeError(std::string("process events: thread: ") + e.what());
    }
    return std::move(*out);
}

}  // namespace

Result<ProcEvents> openInInitialNetns() {
    // Elsewhere the subscription is refused (or never answered by the kernel's socket).
    auto here = ProcEvents::open();
    if (here) return here;
    Error last = here.error();
    for (const auto& path : namespaceCandidates()) {
        UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns) {
            last = sysError("process events: open " + path, errno);
            continue;
        }
        auto events = openIn(ns.get());
        if (events) return events;
        last = events.error();
    }
    return last;
}

void startExecWatch(SplitTunnel& split) {
    auto events = openInInitialNetns();
    if (!events) {
        split.execWatchFailed("split tunnelling: " + events.error().text);
        return;
    }
    try {
        std::thread([&split, ev = std::move(*events)]() mutable {
            for (;;) {
                auto next = ev.nextExec(kWait);
                if (!next) {
                    split.execWatchFailed("split tunnelling: " + next.error().text);
                    return;
                }
                if (*next && (*next)->lost)
                    split.rescan();
                else if (*next)
                    split.execed((*next)->pid);
            }
        }).detach();
    } catch (const std::system_error& e) {
        split.execWatchFailed(std::string("split tunnelling: exec watch: ") + e.what());
    }
}

}  // namespace tarvik::helper::split
