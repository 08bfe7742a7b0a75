#include "helper/split/exec_watch.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "helper/fileio.h"

namespace tarvik::helper::split {
namespace {

constexpr const char* kInitialNetns = "/proc/1/ns/net";
constexpr const char* kOwnNetns = "/proc/self/ns/net";

// A wait for the next exec: the thread sleeps in poll until one comes.
constexpr std::chrono::hours kWait{1};

bool sameNamespace(const char* a, const char* b) {
    struct stat sa {
    }, sb{};
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

Result<ProcEvents> openInInitialNetns() {
    if (sameNamespace(kInitialNetns, kOwnNetns)) return ProcEvents::open();
    std::optional<Result<ProcEvents>> out;
    try {
        std::thread([&out] {
            UniqueFd ns(::open(kInitialNetns, O_RDONLY | O_CLOEXEC));
            if (!ns) {
                out.emplace(sysError("process events: open the initial network namespace", errno));
                return;
            }
            // This thread alone moves; it ends right after.
            if (::setns(ns.get(), CLONE_NEWNET) != 0) {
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
                if (*next) split.execed((*next)->pid);
            }
        }).detach();
    } catch (const std::system_error& e) {
        split.execWatchFailed(std::string("split tunnelling: exec watch: ") + e.what());
    }
}

}  // namespace tarvik::helper::split
