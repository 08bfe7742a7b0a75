/*
 * Finds the cgroup v2 mount, names a group below it and moves processes into that group. The steps
 * build on each other: findCgroup2 gives the mount, groupIn derives the directory and the
 * firewall's name for it, and openGroup returns the descriptor that placeProcess and groupProcs
 * work on. processUid stands apart and reads /proc.
 */
#include "helper/split/cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include "common/text.h"

namespace tarvik::helper::split {
namespace {

// mountinfo escapes blanks and backslashes in paths as octal (\040, \134).
std::string unescape(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash; one nearer the end is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            int v = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; ++k) {
                char c = field[i + k];
                if (c < '0' || c > '7') octal = false;
                // For "\040" v goes 0, 4, 32, a blank. A character that is no octal digit spoils
                // v, but then octal is false and v is not used.
                v = v * 8 + (c - '0');
            }
            if (octal) {
                out.push_back(static_cast<char>(v));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Runs of blanks give no empty fields. The views point into the line, so its text must outlive
// them.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = line.find(' ', i);
        if (j == std::string_view::npos) j = line.size();
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

Result<Cgroup2> findCgroup2(std::string_view mountinfo) {
    const std::string root(kCgroupRoot);
    for (size_t start = 0; start < mountinfo.size();) {
        size_t end = mountinfo.find('\n', start);
        if (end == std::string_view::npos) end = mountinfo.size();
        auto f = fields(mountinfo.substr(start, end - start));
        start = end + 1;
        // id parent major:minor root mountpoint options [optional...] - fstype source super
        size_t dash = 0;
        // The optional fields vary in number, so the type is found from the dash. In "35 25 0:30 /
        // /sys/fs/cgroup/unified rw shared:9 - cgroup2 cgroup2 rw" the dash is field 7 and the
        // type field 8. The search starts at 6, so 0 can mean no dash.
        for (size_t i = 6; i < f.size(); ++i)
            if (f[i] == "-") {
                dash = i;
                break;
            }
        if (dash == 0 || dash + 1 >= f.size() || f[dash + 1] != "cgroup2") continue;
        if (f[3] != "/") continue;  // a namespace's view of a sub-group, not the root
        std::string point = unescape(f[4]);
        if (point == root) return Cgroup2{point, ""};
        // The slash test keeps out neighbours such as "/sys/fs/cgroups/x". For
        // "/sys/fs/cgroup/unified" the prefix is what follows position 14, "unified".
        if (point.size() > root.size() + 1 && point.compare(0, root.size(), root) == 0 &&
            point[root.size()] == '/')
            return Cgroup2{point, point.substr(root.size() + 1)};
    }
    return makeError("split tunnelling: no cgroup v2 hierarchy mounted below " + root);
}

Group groupIn(const Cgroup2& c, std::string_view name) {
    std::string n(name);
    return Group{c.mountPoint + "/" + n, c.nftPrefix.empty() ? n : c.nftPrefix + "/" + n, 1};
}

Result<UniqueFd> openGroup(const Group& g) {
    // An existing group is reused. mkdir also reports EEXIST for a symlink, which O_NOFOLLOW then
    // refuses to open.
    if (::mkdir(g.dir.c_str(), 0755) != 0 && errno != EEXIST)
        return sysError("split tunnelling: mkdir " + g.dir, errno);
    UniqueFd fd(::open(g.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return sysError("split tunnelling: open " + g.dir, errno);
    return fd;
}

Status placeProcess(int groupFd, pid_t pid) {
    // Writing 0 to cgroup.procs would move the writer, tarvikd itself.
    if (pid <= 0) return makeError("split tunnelling: not a process id");
    UniqueFd procs(::openat(groupFd, "cgroup.procs", O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!procs) return sysError("split tunnelling: open cgroup.procs", errno);
    std::string line = std::to_string(pid) + "\n";
    if (auto err = writeAll(procs.get(), line)) return wrap("split tunnelling", *err);
    return std::nullopt;
}

Result<uid_t> processUid(pid_t pid) {
    auto text = readWholeFile("/proc/" + std::to_string(pid) + "/status", 64 * 1024);
    if (!text) return text.error();
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        // The line holds four ids, the real one first; the stream skips the tabs.
        std::istringstream uids(line.substr(4));
        unsigned long real = 0;
        if (uids >> real) return static_cast<uid_t>(real);
    }
    return makeError("split tunnelling: no uid for process " + std::to_string(pid));
}

Result<std::string> groupProcs(int groupFd) {
    // Raw text, one pid per line; the kernel promises no order and may repeat a pid.
    return readOwnFileAt(groupFd, "cgroup.procs", 1 << 20);
}

}  // namespace tarvik::helper::split
