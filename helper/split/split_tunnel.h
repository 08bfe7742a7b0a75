// Split tunnelling in tarvikd: the users' lists, the group their programs are placed in, and the
// placing itself. The firewall asks it for the group's rules whenever it applies a policy and
// tells it whether its table is in place: the group holds processes only while it is, since
// without the table nothing is routed into the tunnel.
//
// Locks: mu_ is taken after the tunnel's state lock (tunnelState::mu), never before it; the
// exec watch's thread and the commands take mu_ alone. Placing a process (reading /proc and
// writing a cgroup.procs) happens under mu_: it takes microseconds and needs no network.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"
#include "helper/firewall.h"
#include "helper/split/app_list.h"
#include "helper/split/cgroup.h"
#include "helper/split/process_info.h"

namespace tarvik::helper::split {

// What a split reply carries for the requesting user.
struct View {
    std::vector<SplitApp> apps;
    bool whileBlocked = false;
    std::string unavailable;  // why this machine cannot split; empty when it can
};

class SplitTunnel {
  public:
    SplitTunnel() = default;
    SplitTunnel(const SplitTunnel&) = delete;
    SplitTunnel& operator=(const SplitTunnel&) = delete;

    // stateDir: the checked directory of the users' records (-1: lists last until exit).
    // groupName: the group below the cgroup2 root. What the kernel lacks is kept as the reason
    // the feature is unavailable; the lists are kept all the same.
    static std::unique_ptr<SplitTunnel> open(int stateDir, std::string_view groupName = kGroupName);

    // For the firewall: the rules of the group, when it can be matched.
    std::optional<SplitRules> rules(bool tunnelUp);
    // The firewall's table is in place (the group is filled with what the lists name) or gone
    // (every process goes back to where it came from).
    void tableInPlace(bool inPlace);
    // An exec the connector reported.
    void execed(pid_t pid);
    // The connector lost events: every process is looked at again.
    void rescan();
    // The connector could not be opened: placing at exec is off, and the page says why.
    void execWatchFailed(const std::string& why);

    // The commands, for the user uid. Errors read "split tunnelling: ...".
    View view(uint32_t uid);
    Result<View> add(uint32_t uid, SplitApp app);
    Result<View> remove(uint32_t uid, std::string_view path);
    Result<View> setWhileBlocked(uint32_t uid, bool on);
    // Places one process of uid's once (with its children from then on), without listing it.
    Status exclude(uint32_t uid, pid_t pid);

    // The group exists and nft can match it.
    bool matchable() {
        std::lock_guard lock(mu_);
        return matchable_;
    }
    // The pids in the group now (tests and the log).
    std::vector<pid_t> members();
    const Group& group() const { return group_; }

  private:
    // Why a process was placed: a listed program of its user's, or an "exclude".
    enum class Reason { Listed, Excluded };
    struct Placed {
        std::string origin;  // its cgroup v2 path before, for the way back
        Reason reason = Reason::Listed;
        uint32_t uid = 0;
    };

    View viewLocked(uint32_t uid) const;
    Status saveLocked(const UserList& l);
    // Places p when it is a process of a user with a list (or `reason` is Excluded and it is
    // uid's) that the list names; gives whether it is in the group now.
    bool considerLocked(const Process& p, Reason reason, std::optional<uint32_t> uid);
    bool matchesLocked(const Process& p, uint32_t uid, uint32_t gid);
    void placeEveryoneLocked();
    void emptyGroupLocked();
    // Takes out uid's processes that no longer have a reason to be in the group.
    void reconcileLocked(uint32_t uid);
    void moveOutLocked(pid_t pid, const std::string& origin);
    // The origin of pid or of its nearest ancestor that was placed; "/" when none was.
    std::string originLocked(pid_t pid);

    std::mutex mu_;
    int stateDir_ = -1;
    std::string unavailable_;
    bool matchable_ = false;  // the group exists and nft can match it
    std::string groupPath_;   // the group's cgroup v2 path, as /proc/PID/cgroup shows it
    Cgroup2 hierarchy_;
    Group group_;
    UniqueFd groupFd_;
    UniqueFd rootFd_;  // the cgroup2 root, where a process whose origin is gone goes back to
    std::map<uint32_t, UserList> lists_;
    bool active_ = false;
    std::map<pid_t, Placed> placed_;
    // Processes placed by "exclude" that are still alive: put back when the table returns.
    std::vector<std::pair<std::unique_ptr<Process>, uint32_t>> excluded_;
};

}  // namespace tarvik::helper::split
