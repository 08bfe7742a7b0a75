/*
 * Builds the subject of a polkit question from what the kernel reports under the proc root. Both
 * entry points read the stat text and count along it to the start time; the one for a connected
 * peer also reads the status text and compares its effective uid with the peer's credentials.
 * Nothing is kept between calls, and a failed step returns an error, so no half-filled subject
 * gets out.
 */
#include "helper/polkit.h"

#include <cstdint>

#include "helper/fileio.h"
#include "helper/unix_socket.h"

namespace tarvik::helper::polkit {
namespace {

// A stat line is one short line; anything near this is not one.
constexpr size_t kMaxStat = 4096;
// A status file is some 60 short lines.
constexpr size_t kMaxStatus = 16384;

// Takes digits only; a sign or a blank fails. UINT64_MAX has 20 digits, so longer text is refused
// before the loop.
Result<uint64_t> parseNumber(std::string_view s) {
    if (s.empty() || s.size() > 20) return makeError("not a number");
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return makeError("not a number");
        uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
        // A wrapped value no longer divides back: for 18446744073709551616 the last step gives
        // next = 0 while v is 1844674407370955161.
        if (next / 10 != v) return makeError("number too large");
        v = next;
    }
    return v;
}

}  // namespace

Result<uint64_t> parseStartTime(std::string_view line) {
    auto close = line.rfind(')');
    if (close == std::string_view::npos) return makeError("stat: no command name");
    // After ')' come field 3 (state) onwards; starttime is field 22.
    std::string_view rest = line.substr(close + 1);
    // The command name counts as field 2, so the first word of rest raises this to 3.
    int field = 2;
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        size_t end = i;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
        // An empty word means the end of the text or a newline. Without this stop, i would stay on
        // the newline forever.
        if (end == i) break;
        if (++field == 22) {
            auto v = parseNumber(rest.substr(i, end - i));
            if (!v) return wrap("stat: start time", v.error());
            return v;
        }
        i = end;
    }
    return makeError("stat: too few fields");
}

Result<Subject> processSubject(pid_t pid, uid_t uid, const std::string& procRoot) {
    auto stat = readWholeFile(procRoot + "/" + std::to_string(pid) + "/stat", kMaxStat);
    if (!stat) return wrap("polkit", stat.error());
    auto start = parseStartTime(*stat);
    if (!start) return wrap("polkit", start.error());
    // The uid is the caller's, passed on as given; only the start time was read here.
    return Subject{pid, *start, uid};
}

Result<uid_t> parseEffectiveUid(std::string_view status) {
    constexpr std::string_view kKey = "Uid:";
    for (size_t at = 0; at < status.size();) {
        size_t end = status.find('\n', at);
        if (end == std::string_view::npos) end = status.size();
        std::string_view line = status.substr(at, end - at);
        // For a last line without a newline this lies past the size, which ends the loop.
        at = end + 1;
        if (line.substr(0, kKey.size()) != kKey) continue;
        // Real, effective, saved and file system uid: the second one.
        line.remove_prefix(kKey.size());
        for (int field = 0; field < 2; ++field) {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            size_t len = line.find_first_of(" \t");
            if (len == std::string_view::npos) len = line.size();
            // In "Uid:\t1000\t0\t0\t0" the first pass skips 1000 and the second returns 0. A line
            // with a single number leaves an empty word here, which parseNumber refuses.
            if (field == 1) {
                auto v = parseNumber(line.substr(0, len));
                // UINT32_MAX is (uid_t)-1, which system calls take to mean "no uid".
                if (!v || *v >= UINT32_MAX) return makeError("status: bad Uid line");
                return static_cast<uid_t>(*v);
            }
            line.remove_prefix(len);
        }
        break;
    }
    return makeError("status: no Uid line");
}

Result<Subject> peerSubject(const PeerProcess& peer, const std::string& procRoot) {
    const std::string dir = procRoot + "/" + std::to_string(peer.cred.pid);
    auto stat = readWholeFile(dir + "/stat", kMaxStat);
    if (!stat) return wrap("polkit", stat.error());
    auto status = readWholeFile(dir + "/status", kMaxStatus);
    if (!status) return wrap("polkit", status.error());
    // Both were read from the connecting process only if its pid was not free in between.
    if (auto gone = stillSameProcess(peer)) return wrap("polkit", *gone);
    auto start = parseStartTime(*stat);
    if (!start) return wrap("polkit", start.error());
    auto uid = parseEffectiveUid(*status);
    if (!uid) return wrap("polkit", uid.error());
    if (*uid != peer.cred.uid)
        return makeError("polkit: peer uid changed from " + std::to_string(peer.cred.uid) + " to " +
                         std::to_string(*uid));
    return Subject{peer.cred.pid, *start, peer.cred.uid};
}

}  // namespace tarvik::helper::polkit
