/*
 * Answers a client's request lines: serveLines reads and decodes a line, handle picks the function
 * for its command, and that function acts on the Tunnel and builds the reply sent back on the same
 * descriptor. Commands that need split tunnelling pass through withSplit first. Two functions
 * build most replies: errorReply carries just a text, while status also reports the tunnel,
 * reading its state under t.st.mu.
 */
#include "helper/server.h"

#include <ctime>

#include <chrono>
#include <mutex>
#include <string_view>

#include "common/log.h"
#include "helper/framing.h"
#include "helper/split/split_tunnel.h"

namespace tarvik::helper {

using helperproto::helperReq;
using helperproto::helperResp;

namespace {

std::string rfc3339UTC(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    // floor rounds down to whole seconds, so 1.9 s after the epoch is printed as
    // 1970-01-01T00:00:01Z.
    time_t secs = static_cast<time_t>(floor<seconds>(tp).time_since_epoch().count());
    tm utc{};
    ::gmtime_r(&secs, &utc);
    char buf[32];
    size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buf, n);
}

// Missing or unusable fields are answered with errorReply before startTunnel is called. A start
// that was tried and failed is answered with status, so the client also learns what state the
// tunnel is in now.
helperResp start(Tunnel& t, const helperReq& req, uint32_t peerUid) {
    if (req.config.empty() || req.serverIP.empty()) {
        return errorReply("config and server_ip required");
    }
    auto net = networkSettingsFrom(req.localNetwork, req.dns);
    if (!net) return errorReply(net.error().text);
    if (auto err = startTunnel(t, req.config, req.serverIP, peerUid, *net)) {
        // Only the error: the document carries the user's credential.
        log::line("start failed: " + err->text);
        return status(t, false, err->text);
    }
    return status(t, true, "");
}

// No result of stopTunnel is looked at, so ok is true in any case; the running flag in the reply
// tells the client where things stand.
helperResp stop(Tunnel& t, const helperReq&, uint32_t) {
    stopTunnel(t);
    return status(t, true, "");
}

helperResp statusCmd(Tunnel& t, const helperReq&, uint32_t) {
    return status(t, true, "");
}

helperResp lockdown(Tunnel& t, const helperReq& req, uint32_t peerUid) {
    auto l = lockdownFrom(req.alwaysRequire, req.localNetwork, req.allow, peerUid);
    if (!l) return errorReply(l.error().text);
    if (auto err = setLockdown(t, *l)) {
        log::line("lockdown failed: " + err->text);
        return status(t, false, err->text);
    }
    return status(t, true, "");
}

// The user's list as it now stands, with the tunnel's status.
helperResp splitReply(Tunnel& t, const split::View& v, bool ok, std::string error) {
    helperResp r = status(t, ok, std::move(error));
    r.splitApps = v.apps;
    r.splitWhileBlocked = v.whileBlocked;
    r.splitUnavailable = v.unavailable;
    return r;
}

// A refused change still returns the list: the view is read again for peerUid, so the client gets
// the current entries next to the error text.
helperResp splitAnswer(Tunnel& t, uint32_t peerUid, const Result<split::View>& v) {
    if (v) return splitReply(t, *v, true, "");
    return splitReply(t, t.split->view(peerUid), false, v.error().text);
}

helperResp splitList(Tunnel& t, const helperReq&, uint32_t peerUid) {
    return splitReply(t, t.split->view(peerUid), true, "");
}

helperResp splitAdd(Tunnel& t, const helperReq& req, uint32_t peerUid) {
    return splitAnswer(t, peerUid, t.split->add(peerUid, {req.path, req.desktop}));
}

helperResp splitRemove(Tunnel& t, const helperReq& req, uint32_t peerUid) {
    return splitAnswer(t, peerUid, t.split->remove(peerUid, req.path));
}

helperResp splitWhileBlocked(Tunnel& t, const helperReq& req, uint32_t peerUid) {
    auto on = split::parseOnOff(req.whileBlocked);
    // The parse error becomes a failed Result, so it takes splitAnswer's failure path, and neither
    // the setting nor the firewall is touched.
    if (!on) return splitAnswer(t, peerUid, on.error());
    auto v = t.split->setWhileBlocked(peerUid, *on);
    // The firewall names the users whose excluded programs may leave while blocked.
    if (v) refreshFirewall(t);
    return splitAnswer(t, peerUid, v);
}

helperResp exclude(Tunnel& t, const helperReq& req, uint32_t peerUid) {
    auto pid = split::parsePid(req.pid);
    if (!pid) return errorReply(pid.error().text);
    if (auto err = t.split->exclude(peerUid, *pid)) return errorReply(err->text);
    return status(t, true, "");
}

// A helper built without split tunnelling (the unit tests' tunnels) says so.
helperResp withSplit(helperResp (*command)(Tunnel&, const helperReq&, uint32_t), Tunnel& t,
                     const helperReq& req, uint32_t peerUid) {
    // The split handlers dereference t.split without a test of their own, so a new one must be
    // dispatched through here too.
    if (!t.split) return errorReply("split tunnelling: not run by this helper");
    return command(t, req, peerUid);
}

// Fills in the versions and the running flag alone. The other fields keep their defaults, so
// blocked or serverIP in this reply say nothing about the tunnel.
helperResp version(Tunnel& t, const helperReq&, uint32_t) {
    helperResp r;
    r.ok = true;
    r.running = isRunning(t);
    r.version = std::string(kHelperVersion);
    r.xray = t.engine.XrayVersion();
    return r;
}

}  // namespace

helperResp errorReply(std::string error) {
    helperResp r;
    r.error = std::move(error);
    return r;
}

helperResp status(Tunnel& t, bool ok, std::string error) {
    helperResp r;
    r.version = std::string(kHelperVersion);
    r.ok = ok;
    r.error = std::move(error);
    // Held until the function returns, so the state fields below belong to one moment.
    std::lock_guard lock(t.st.mu);
    r.running = t.st.running;
    // A running tunnel is not reported as blocked, even when st.blocked is set: blocked true with
    // running true gives false.
    r.blocked = t.st.blocked && !t.st.running;
    r.serverIP = t.st.serverIP;
    r.netChanges = t.st.netChanges;
    r.alwaysRequire = t.st.lockdown.on;
    // Without a running tunnel, since, up and down keep their defaults.
    if (t.st.running) {
        r.since = rfc3339UTC(t.st.since);
        Traffic carried = t.engine.traffic();
        r.up = carried.up;
        r.down = carried.down;
    }
    return r;
}

helperResp handle(Tunnel& t, const helperReq& req, uint32_t peerUid) {
    auto command = helperproto::parseCommand(req.cmd);
    if (!command) return errorReply("unknown command");
    // With no default case, a compiler can warn when a new Command is not handled. The return
    // after the switch covers a value outside the listed ones.
    switch (*command) {
        case helperproto::Command::Start:
            return start(t, req, peerUid);
        case helperproto::Command::Stop:
            return stop(t, req, peerUid);
        case helperproto::Command::Status:
            return statusCmd(t, req, peerUid);
        case helperproto::Command::Version:
            return version(t, req, peerUid);
        case helperproto::Command::Lockdown:
            return lockdown(t, req, peerUid);
        case helperproto::Command::SplitList:
            return withSplit(splitList, t, req, peerUid);
        case helperproto::Command::SplitAdd:
            return withSplit(splitAdd, t, req, peerUid);
        case helperproto::Command::SplitRemove:
            return withSplit(splitRemove, t, req, peerUid);
        case helperproto::Command::SplitWhileBlocked:
            return withSplit(splitWhileBlocked, t, req, peerUid);
        case helperproto::Command::Exclude:
            return withSplit(exclude, t, req, peerUid);
    }
    return errorReply("unknown command");
}

void serveLines(Tunnel& t, int fd, uint32_t peerUid) {
    LineReader reader(fd);
    // A line that does not decode gets an error reply and the loop goes on, so one bad request
    // does not end the connection and the client can still match replies to requests by order.
    while (auto line = reader.next()) {
        auto req = helperproto::decodeRequest(*line);
        helperResp reply = req ? handle(t, *req, peerUid) : errorReply("bad request");
        // A client that stopped reading finds out when its next read or write fails.
        sendAll(fd, helperproto::encodeResponse(reply));
    }
}

}  // namespace tarvik::helper
