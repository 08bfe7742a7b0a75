/*
 * Reads a process's ids, parent, cgroup and program from /proc and tells whether its cgroup
 * belongs to a given desktop entry. The parsing functions work on text alone, while Process does
 * the reading. A Process holds a pidfd from open on, and its readers check alive after each read,
 * because /proc is addressed by number and the number can pass to another process. The texts from
 * status and cgroup are what parseIds, parseParent and cgroupV2Path take, and inAppScope takes the
 * path from the last.
 */
#include "helper/split/process_info.h"

#include <signal.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "helper/fileio.h"

namespace tarvik::helper::split {
namespace {

constexpr size_t kMaxProcText = 64 * 1024;

std::string procPath(pid_t pid, std::string_view what) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(what);
}

// The value after "key:" on its line, or nothing.
std::optional<std::string_view> field(std::string_view text, std::string_view key) {
    // The key must start the line and be followed by a colon, so "Pid" does not match "PPid:". The
    // value is a view into text and still has its leading tab.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == ':')
            return line.substr(key.size() + 1);
    }
    return std::nullopt;
}

// Takes the number off the front of s, so repeated calls walk along a line. A sign, or a number
// past 32 bits, gives false.
bool nextNumber(std::string_view& s, uint32_t& out) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || end == s.data()) return false;
    s.remove_prefix(static_cast<size_t>(end - s.data()));
    return true;
}

// systemd's escaping of a unit name's part: '-' (and anything but [A-Za-z0-9:_.]) as \xNN.
std::string unitEscape(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == ':' || c == '_' || c == '.';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            // '-' is 0x2d, so "foo-bar" becomes "foo\x2dbar". The unsigned char keeps both table
            // indexes within 0 to 15 for bytes from 0x80 up.
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

bool allDigits(std::string_view s) {
    // Empty is refused, so a scope name that ends in a bare dash has no number.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Restores the thread's filesystem ids (root's) when it goes.
class FsIds {
  public:
    FsIds(uint32_t uid, uint32_t gid) {
        ::setfsgid(gid);
        ::setfsuid(uid);
        // setfsuid reports the previous value only; asking again shows whether it took.
        ok_ = static_cast<uint32_t>(::setfsuid(uid)) == uid &&
              static_cast<uint32_t>(::setfsgid(gid)) == gid;
    }
    // Sets 0 rather than saved values, so the thread must have had root's filesystem ids before.
    // Other threads are not touched.
    ~FsIds() {
        ::setfsuid(0);
        ::setfsgid(0);
    }
    // A copy would put root's ids back a second time, perhaps while another object still needs the
    // user's.
    FsIds(const FsIds&) = delete;
    FsIds& operator=(const FsIds&) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};

}  // namespace

Result<Ids> parseIds(std::string_view status, std::string_view key) {
    auto value = field(status, key);
    Ids ids;
    // The order is the kernel's, and each call goes on where the last one stopped; a line with
    // fewer than four numbers is an error.
    if (!value || !nextNumber(*value, ids.real) || !nextNumber(*value, ids.effective) ||
        !nextNumber(*value, ids.saved) || !nextNumber(*value, ids.fs))
        return makeError("split tunnelling: no " + std::string(key) + " line");
    return ids;
}

std::optional<pid_t> parseParent(std::string_view status) {
    auto value = field(status, "PPid");
    uint32_t v = 0;
    if (!value || !nextNumber(*value, v)) return std::nullopt;
    // 0 is a valid answer: pid 1 has no parent, and a parent outside the pid namespace also shows
    // as 0.
    return static_cast<pid_t>(v);
}

std::string cgroupV2Path(std::string_view text) {
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // The v2 entry has hierarchy 0 and no controllers: "0::/user.slice" gives "/user.slice".
        // On a hybrid system v1 lines such as "4:memory:/" stand beside it and are passed over.
        if (line.substr(0, 3) == "0::") return std::string(line.substr(3));
    }
    return {};
}

bool inAppScope(std::string_view path, std::string_view desktopId) {
    constexpr std::string_view kSuffix = ".desktop";
    // The last 8 characters are cut off without a look, so the id must have passed checkDesktopId.
    // An empty id matches nothing.
    if (desktopId.size() <= kSuffix.size()) return false;
    const std::string id = unitEscape(desktopId.substr(0, desktopId.size() - kSuffix.size()));
    // Without a slash rfind gives npos, and npos + 1 is 0: the whole path is then the unit.
    std::string_view unit = path.substr(path.rfind('/') + 1);
    if (unit.substr(0, 4) != "app-") return false;
    if (unit.size() > 6 && unit.substr(unit.size() - 6) == ".scope") {
        // "...-<id>-<n>.scope": the id, then a dash and a number before the suffix.
        std::string_view body = unit.substr(0, unit.size() - 6);
        // "app-x-org.foo.Bar-1234.scope" loses "-1234" and must then end in "-org.foo.Bar". A dash
        // inside the id is escaped, so a plain one separates parts; without that test the id "foo"
        // would match "app-barfoo-12.scope".
        size_t dash = body.rfind('-');
        if (dash == std::string_view::npos || !allDigits(body.substr(dash + 1))) return false;
        body = body.substr(0, dash);
        return body.size() >= id.size() + 1 && body.substr(body.size() - id.size()) == id &&
               body[body.size() - id.size() - 1] == '-';
    }
    if (unit.size() > 8 && unit.substr(unit.size() - 8) == ".service") {
        std::string_view body = unit.substr(0, unit.size() - 8);
        size_t at = body.rfind('@');
        if (at != std::string_view::npos) body = body.substr(0, at);
        return body.size() >= id.size() + 1 && body.substr(body.size() - id.size()) == id &&
               body[body.size() - id.size() - 1] == '-';
    }
    return false;
}

Result<Process> Process::open(pid_t pid) {
    // The descriptor stays with this process even after its number is given to another, which is
    // what alive builds on.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return sysError("split tunnelling: pidfd " + std::to_string(pid), errno);
    return Process(pid, UniqueFd(fd));
}

bool Process::alive() const {
    // Signal 0 only asks; a process of another user answers "not permitted" while it lives
    // (tarvikd as a service has no CAP_KILL), and "no such process" once it has been reaped.
    return ::syscall(SYS_pidfd_send_signal, fd_.get(), 0, nullptr, 0) == 0 || errno == EPERM;
}

Result<std::string> Process::status() const {
    auto text = readWholeFile(procPath(pid_, "status"), kMaxProcText);
    // Read before the check: had the pid changed hands, the check fails.
    if (!alive()) return makeError("split tunnelling: process " + std::to_string(pid_) + " gone");
    return text;
}

Result<std::string> Process::cgroup() const {
    auto text = readWholeFile(procPath(pid_, "cgroup"), kMaxProcText);
    // Checked after the read, as in status. A read that failed because the process ended is
    // therefore reported as gone, not as a file error.
    if (!alive()) return makeError("split tunnelling: process " + std::to_string(pid_) + " gone");
    return text;
}

Result<std::string> Process::exe(uint32_t uid, uint32_t gid) const {
    std::string link = procPath(pid_, "exe");
    char buf[4096];
    ssize_t n = -1;
    int err = 0;
    {
        // The kernel checks access to this link against the caller's filesystem ids, so it is read
        // as the user. The block puts root's ids back as soon as the link is read.
        FsIds as(uid, gid);
        if (!as.ok()) return makeError("split tunnelling: cannot take the user's ids");
        n = ::readlink(link.c_str(), buf, sizeof buf);
        // Saved inside the block, since the calls in the destructor may change errno.
        err = errno;
    }
    if (n < 0) return sysError("split tunnelling: readlink " + link, err);
    // readlink cuts a long target without an error, so a full buffer may hold only part of the
    // path.
    if (static_cast<size_t>(n) >= sizeof buf) return makeError("split tunnelling: exe too long");
    if (!alive()) return makeError("split tunnelling: process " + std::to_string(pid_) + " gone");
    // readlink adds no terminating zero, so the length comes from n. For a program file since
    // removed, the kernel appends " (deleted)" to the path.
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tarvik::helper::split
