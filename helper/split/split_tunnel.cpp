/*
 * Moves the processes of listed programs, and single ones a user excludes, into one cgroup that
 * the firewall's rules match, and later sends them back. open() prepares the group or records why
 * it cannot be used; from then on the firewall calls rules() and tableInPlace(), exec reports
 * arrive through execed(), and the users' commands edit lists_. Placing goes through
 * considerLocked, which notes in placed_ the cgroup a process came from, and moveOutLocked takes
 * that origin for the way back. Nothing is placed while active_ is false, and the methods ending
 * in Locked expect mu_ to be held.
 */
#include "helper/split/split_tunnel.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "common/log.h"
#include "helper/fileio.h"
#include "helper/split/process_info.h"

namespace tarvik::helper::split {
namespace {

// How far up the parents a child is traced to the process that was placed.
constexpr int kMaxAncestors = 32;
// Passes over the group when it is emptied: a fork during a pass leaves a child behind.
constexpr int kMaxEmptyPasses = 8;
// Placed processes remembered (for their origin) before the gone ones are forgotten.
constexpr size_t kMaxPlaced = 1024;
// Live "exclude" placements remembered until the table returns.
constexpr size_t kMaxExcluded = 256;

struct DirClose {
    void operator()(DIR* d) const { ::closedir(d); }
};

// A line counts only when the whole of it is a positive number: "41\n0\n7x\n95" gives 41 and 95. A
// cgroup v2 member outside the reader's pid namespace is listed as 0, which names no process to
// move.
std::vector<pid_t> parsePids(std::string_view text) {
    std::vector<pid_t> out;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // For a last line without a line feed, end is text.size(), so start passes it and the loop
        // ends.
        start = end + 1;
        pid_t pid = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
        if (ec == std::errc() && p == line.data() + line.size() && pid > 0) out.push_back(pid);
    }
    return out;
}

std::optional<pid_t> parentOf(pid_t pid) {
    auto text = readWholeFile("/proc/" + std::to_string(pid) + "/status", 64 * 1024);
    if (!text) return std::nullopt;
    return parseParent(*text);
}

}  // namespace

// Never gives null: each failure returns the object with unavailable_ set and matchable_ still
// false. The lists are loaded before the first step that can fail, so they can be viewed and
// edited on a machine that cannot split.
std::unique_ptr<SplitTunnel> SplitTunnel::open(int stateDir, std::string_view groupName) {
    auto s = std::make_unique<SplitTunnel>();
    s->stateDir_ = stateDir;
    if (stateDir >= 0) {
        std::vector<std::string> skipped;
        for (auto& l : loadAllLists(stateDir, &skipped)) s->lists_[l.uid] = std::move(l);
        for (const auto& why : skipped) log::line("split tunnelling: record skipped: " + why);
    }
    auto mountinfo = readWholeFile("/proc/self/mountinfo", 4 << 20);
    if (!mountinfo) {
        s->unavailable_ = wrap("split tunnelling", mountinfo.error()).text;
        return s;
    }
    auto hierarchy = findCgroup2(*mountinfo);
    if (!hierarchy) {
        s->unavailable_ = hierarchy.error().text;
        return s;
    }
    s->hierarchy_ = *hierarchy;
    s->group_ = groupIn(*hierarchy, groupName);
    s->groupPath_ = "/" + std::string(groupName);
    auto fd = openGroup(s->group_);
    if (!fd) {
        s->unavailable_ = fd.error().text;
        return s;
    }
    s->groupFd_ = std::move(*fd);
    s->rootFd_.reset(
        ::open(hierarchy->mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!s->rootFd_) {
        s->unavailable_ = sysError("split tunnelling: open " + hierarchy->mountPoint, errno).text;
        return s;
    }
    if (auto err = probeCgroupMatch(s->group_.nftPath, s->group_.level)) {
        s->unavailable_ = err->text;
        return s;
    }
    // Set last, so matchable_ implies that both descriptors are open and the probe passed. The
    // reverse does not hold: groupFd_ may be open without it, which is why emptying the group
    // tests the descriptor instead.
    s->matchable_ = true;
    return s;
}

// Asked for each time a table is applied, whether or not processes are placed yet. Without a value
// the table has no group to match.
std::optional<SplitRules> SplitTunnel::rules(bool tunnelUp) {
    std::lock_guard lock(mu_);
    if (!matchable_) return std::nullopt;
    SplitRules r{.nftPath = group_.nftPath, .level = group_.level, .tunnelUp = tunnelUp};
    for (const auto& [uid, l] : lists_)
        if (l.whileBlocked) r.whileBlockedUids.push_back(uid);
    return r;
}

void SplitTunnel::tableInPlace(bool inPlace) {
    std::lock_guard lock(mu_);
    if (inPlace) {
        // Repeating this for a table already in place is harmless: considerLocked leaves members
        // of the group as they are.
        active_ = true;
        placeEveryoneLocked();
    } else {
        // Also at start-up: a helper killed outright may have left processes in the group.
        active_ = false;
        emptyGroupLocked();
    }
}

void SplitTunnel::execed(pid_t pid) {
    std::lock_guard lock(mu_);
    if (!active_ || lists_.empty()) return;
    // The process may have exited before its exec report was handled; there is then nothing to
    // place.
    auto p = Process::open(pid);
    if (p) considerLocked(*p, Reason::Listed, std::nullopt);
}

void SplitTunnel::rescan() {
    std::lock_guard lock(mu_);
    if (active_) placeEveryoneLocked();
}

void SplitTunnel::execWatchFailed(const std::string& why) {
    std::lock_guard lock(mu_);
    log::line(why + "; listed programs are not placed as they start");
    // An earlier reason is kept. matchable_ stays as it was, so "exclude" and the walks over /proc
    // go on placing processes.
    if (unavailable_.empty()) unavailable_ = why;
}

View SplitTunnel::view(uint32_t uid) {
    std::lock_guard lock(mu_);
    return viewLocked(uid);
}

View SplitTunnel::viewLocked(uint32_t uid) const {
    View v;
    v.unavailable = unavailable_;
    if (auto it = lists_.find(uid); it != lists_.end()) {
        v.apps = it->second.apps;
        v.whileBlocked = it->second.whileBlocked;
    }
    return v;
}

// The record is written before lists_ changes, so a failed write leaves the list in memory as it
// was. An empty list loses its entry, which lets lists_.empty() skip the work of looking for
// listed programs.
Status SplitTunnel::saveLocked(const UserList& l) {
    if (stateDir_ >= 0) {
        if (auto err = saveUserList(stateDir_, l)) return wrap("split tunnelling", *err);
    }
    if (l.empty())
        lists_.erase(l.uid);
    else
        lists_[l.uid] = l;
    return std::nullopt;
}

Result<View> SplitTunnel::add(uint32_t uid, SplitApp app) {
    std::lock_guard lock(mu_);
    if (uid == 0) return makeError("split tunnelling: root's programs are never placed");
    // Edited as a copy: if addApp or the save fails, lists_ still holds the old list.
    UserList l = lists_.count(uid) ? lists_[uid] : UserList{.uid = uid};
    if (auto err = addApp(l, std::move(app))) return *err;
    if (auto err = saveLocked(l)) return *err;
    // Programs already running are placed now, without waiting for their next exec.
    if (active_) placeEveryoneLocked();
    return viewLocked(uid);
}

Result<View> SplitTunnel::remove(uint32_t uid, std::string_view path) {
    std::lock_guard lock(mu_);
    if (auto err = checkProgramPath(path)) return *err;
    auto it = lists_.find(uid);
    // Removing what is not listed is no error; the reply shows the list unchanged.
    if (it == lists_.end()) return viewLocked(uid);
    UserList l = it->second;
    if (!removeApp(l, path)) return viewLocked(uid);
    if (auto err = saveLocked(l)) return *err;
    reconcileLocked(uid);
    return viewLocked(uid);
}

Result<View> SplitTunnel::setWhileBlocked(uint32_t uid, bool on) {
    std::lock_guard lock(mu_);
    if (uid == 0 && on) return makeError("split tunnelling: root's programs are never placed");
    UserList l = lists_.count(uid) ? lists_[uid] : UserList{.uid = uid};
    // Only the list changes here. The firewall sees the new value when it next calls rules().
    l.whileBlocked = on;
    if (auto err = saveLocked(l)) return *err;
    return viewLocked(uid);
}

Status SplitTunnel::exclude(uint32_t uid, pid_t pid) {
    std::lock_guard lock(mu_);
    if (uid == 0) return makeError("split tunnelling: root's processes are never placed");
    if (!matchable_) return makeError(unavailable_);
    auto p = Process::open(pid);
    if (!p) return makeError("split tunnelling: no such process");
    auto status = p->status();
    auto uids = status ? parseIds(*status, "Uid") : Result<Ids>(status.error());
    // Every id of it the caller's: a setuid program the user started is not the user's.
    if (!uids || !uids->allEqual() || uids->real != uid)
        return makeError("split tunnelling: not a process of yours");
    // Dead entries go first, so that only live processes count towards kMaxExcluded: with 255 left
    // this one is accepted, with 256 it is refused.
    std::erase_if(excluded_, [](const auto& e) { return !e.first->alive(); });
    if (excluded_.size() >= kMaxExcluded)
        return makeError("split tunnelling: too many programs started outside the tunnel");
    // With no table in place the process is only remembered, and placeEveryoneLocked places it
    // once the table comes. This must precede the move of *p into excluded_.
    if (active_ && !considerLocked(*p, Reason::Excluded, uid))
        return makeError("split tunnelling: the process could not be placed");
    excluded_.emplace_back(std::make_unique<Process>(std::move(*p)), uid);
    return std::nullopt;
}

std::vector<pid_t> SplitTunnel::members() {
    std::lock_guard lock(mu_);
    if (!groupFd_) return {};
    auto text = groupProcs(groupFd_.get());
    return text ? parsePids(*text) : std::vector<pid_t>{};
}

// The program's path is compared first; an entry with a desktop id can also match by app scope,
// even when the exe cannot be read. The cgroup is read at most once per call, since a failed read
// is kept as an empty path.
bool SplitTunnel::matchesLocked(const Process& p, uint32_t uid, uint32_t gid) {
    auto it = lists_.find(uid);
    if (it == lists_.end()) return false;
    auto exe = p.exe(uid, gid);
    std::optional<std::string> cgroup;
    for (const auto& app : it->second.apps) {
        if (exe && app.path == *exe) return true;
        if (app.desktop.empty()) continue;
        if (!cgroup) {
            auto text = p.cgroup();
            cgroup = text ? cgroupV2Path(*text) : std::string();
        }
        if (inAppScope(*cgroup, app.desktop)) return true;
    }
    return false;
}

// Callers check active_; this does not. The ids are read afresh on each call, so an excluded
// process that has since changed its user is refused when the table returns.
bool SplitTunnel::considerLocked(const Process& p, Reason reason, std::optional<uint32_t> uid) {
    if (!matchable_) return false;
    auto status = p.status();
    if (!status) return false;
    auto uids = parseIds(*status, "Uid");
    auto gids = parseIds(*status, "Gid");
    // Never root's, and never one whose ids are mixed (a setuid or setgid program).
    if (!uids || !gids || !uids->allEqual() || !gids->allEqual() || uids->real == 0) return false;
    if (uid && *uid != uids->real) return false;
    if (reason == Reason::Listed && !matchesLocked(p, uids->real, gids->real)) return false;
    auto cgroupText = p.cgroup();
    if (!cgroupText) return false;
    std::string origin = cgroupV2Path(*cgroupText);
    // A child forked by a placed process is born in the group. Returning before placed_ is written
    // keeps the group itself from being recorded as an origin.
    if (origin == groupPath_) return true;
    // The pid is still this process's, so the write below moves no other.
    if (!p.alive()) return false;
    if (auto err = placeProcess(groupFd_.get(), p.pid())) {
        log::line(err->text);
        return false;
    }
    // Overwrites what an earlier process with the same pid may have left.
    placed_[p.pid()] = Placed{.origin = origin, .reason = reason, .uid = uids->real};
    // A listed program started again and again over a long tunnel: forget the ones gone.
    if (placed_.size() > kMaxPlaced)
        std::erase_if(placed_, [](const auto& e) { return !Process::open(e.first).ok(); });
    log::line("split tunnelling: process " + std::to_string(p.pid()) + " of uid " +
              std::to_string(uids->real) + " bypasses the tunnel");
    return true;
}

void SplitTunnel::placeEveryoneLocked() {
    if (!matchable_) return;
    // Without lists the walk over /proc is skipped, but excluded processes are still placed below.
    if (!lists_.empty()) {
        std::unique_ptr<DIR, DirClose> proc(::opendir("/proc"));
        while (proc) {
            const dirent* e = ::readdir(proc.get());
            if (!e) break;
            pid_t pid = 0;
            std::string_view name = e->d_name;
            auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
            // Drops names that are not wholly digits, such as "self", and pid 1.
            if (ec != std::errc() || end != name.data() + name.size() || pid <= 1) continue;
            auto p = Process::open(pid);
            if (p) considerLocked(*p, Reason::Listed, std::nullopt);
        }
    }
    std::erase_if(excluded_, [](const auto& e) { return !e.first->alive(); });
    for (const auto& [p, uid] : excluded_) considerLocked(*p, Reason::Excluded, uid);
}

// If 500 was placed and forked 510, which forked 520, then 520 is traced through 510 to the origin
// of 500. When a parent has exited, its child hangs below another process and the trace may end at
// "/".
std::string SplitTunnel::originLocked(pid_t pid) {
    for (int i = 0; i < kMaxAncestors && pid > 1; ++i) {
        if (auto it = placed_.find(pid); it != placed_.end()) return it->second.origin;
        auto parent = parentOf(pid);
        if (!parent) break;
        pid = *parent;
    }
    return "/";
}

void SplitTunnel::moveOutLocked(pid_t pid, const std::string& origin) {
    // A path seen from another cgroup namespace would climb out of the hierarchy: not followed.
    const bool plain = origin.find("/..") == std::string::npos;
    if (plain && !origin.empty() && origin != "/" && origin != groupPath_ &&
        origin.front() == '/') {
        // Skipping the leading '/' makes the path relative, so "/user.slice/a.scope" is opened
        // below the cgroup2 root and not from the filesystem's root.
        UniqueFd dir(::openat(rootFd_.get(), origin.c_str() + 1,
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir && !placeProcess(dir.get(), pid)) return;
    }
    // Its old group is gone (or not ours to write): the hierarchy's root.
    if (auto err = placeProcess(rootFd_.get(), pid)) log::line(err->text);
}

void SplitTunnel::emptyGroupLocked() {
    if (!groupFd_) return;
    for (int pass = 0; pass < kMaxEmptyPasses; ++pass) {
        auto text = groupProcs(groupFd_.get());
        if (!text) break;
        auto pids = parsePids(*text);
        if (pids.empty()) break;
        std::vector<std::pair<pid_t, std::string>> moves;
        // Origins are looked up for the whole pass before the first move, because a parent exiting
        // in between would break the trace from its children.
        for (pid_t pid : pids) moves.emplace_back(pid, originLocked(pid));
        for (const auto& [pid, origin] : moves) moveOutLocked(pid, origin);
    }
    // Only after the last pass, since originLocked reads these records. excluded_ is kept, for
    // when the table returns.
    placed_.clear();
}

// Run after a program leaves uid's list. Each of the user's members is judged by its nearest
// placed ancestor, or by itself if none is found, because a listed program's children may run
// other executables.
void SplitTunnel::reconcileLocked(uint32_t uid) {
    if (!active_ || !groupFd_) return;
    auto text = groupProcs(groupFd_.get());
    if (!text) return;
    for (pid_t pid : parsePids(*text)) {
        auto member = Process::open(pid);
        if (!member) continue;
        auto status = member->status();
        auto uids = status ? parseIds(*status, "Uid") : Result<Ids>(status.error());
        if (!uids || uids->real != uid) continue;
        // The placed process it descends from decides: an "exclude" stays, a listed program
        // stays while its user still lists it.
        pid_t root = pid;
        std::optional<Placed> placed;
        for (int i = 0; i < kMaxAncestors && root > 1; ++i) {
            if (auto it = placed_.find(root); it != placed_.end()) {
                placed = it->second;
                break;
            }
            auto parent = parentOf(root);
            if (!parent) break;
            root = *parent;
        }
        if (placed && placed->reason == Reason::Excluded) continue;
        // If the placed ancestor has exited, the member is judged on its own program and cgroup.
        auto judged = Process::open(placed ? root : pid);
        if (!judged) judged = Process::open(pid);
        auto gids = status ? parseIds(*status, "Gid") : Result<Ids>(status.error());
        if (judged && gids && matchesLocked(*judged, uid, gids->real)) continue;
        moveOutLocked(pid, originLocked(pid));
    }
    std::erase_if(placed_, [](const auto& e) { return !Process::open(e.first).ok(); });
}

}  // namespace tarvik::helper::split
