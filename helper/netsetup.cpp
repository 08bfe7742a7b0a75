// startTunnel / stopTunnel: the firewall, the engine, device address, policy routes and DNS, and
// the record of what was changed (in memory, and on disk for the helper that comes after a
// crash).
#include <string>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "helper/netsetup_internal.h"
#include "helper/recovery.h"
#include "helper/resolv_watch.h"
#include "helper/server_address.h"
#include "helper/split/split_tunnel.h"
#include "helper/tools.h"
#include "helper/tunnel.h"

namespace tarvik::helper {
namespace {

constexpr std::string_view kShuttingDown = "helper is shutting down";

// A captured command; its failure reads "COMMAND LINE: OUTPUT".
Status runChecked(const std::vector<std::string>& argv) {
    auto res = runProcess(argv, toolOptions(Output::Capture));
    if (toolSucceeded(res)) return std::nullopt;
    return makeError(joinArgs(argv) + ": " + trimSpace(toolOutput(res)));
}

// The commands that make tarvik0 the way out for IPv4, in order; any failure fails the start.
std::vector<std::vector<std::string>> deviceCommands(uint32_t coreUid) {
    std::string tun(kTunName);
    std::vector<std::vector<std::string>> out{
        {"ip", "addr", "add", std::string(kDeviceAddress), "dev", tun},
        {"ip", "link", "set", "dev", tun, "up", "mtu", std::to_string(kTunMTU)},
    };
    for (auto& argv : policyRouteCommands(IpFamily::V4, RouteChange::Add, coreUid))
        out.push_back(std::move(argv));
    return out;
}

// IPv6 into the tunnel. When it cannot be routed there, the firewall already drops every IPv6
// packet that would leave another way, so the machine loses IPv6 rather than leak it.
void addIPv6Routes(uint32_t coreUid) {
    for (const auto& argv : policyRouteCommands(IpFamily::V6, RouteChange::Add, coreUid)) {
        if (auto err = runChecked(argv)) {
            log::line("ipv6: " + err->text + "; IPv6 stays blocked");
            for (const auto& undo : policyRouteCommands(IpFamily::V6, RouteChange::Remove, coreUid))
                runProcess(undo, toolOptions(Output::Discard));
            return;
        }
    }
}

Leftovers recordOf(const tunnelState& st) {
    return Leftovers{st.serverIP, st.gateway, st.device, st.dns, false};
}

// The recovery record is a safety net: when it cannot be written the tunnel still works, only
// a crash would leave more behind.
void persist(const Tunnel& t, const Leftovers& rec) {
    if (t.recoveryFile.empty()) return;
    if (auto err = saveLeftovers(t.recoveryDir, t.recoveryFile, rec))
        log::line("recovery record: " + err->text);
}

void forget(const Tunnel& t) {
    if (!t.recoveryFile.empty()) removeLeftovers(t.recoveryDir, t.recoveryFile);
}

bool closing(Tunnel& t) {
    std::lock_guard lock(t.st.mu);
    return t.st.closing;
}

// Takes the running tunnel down, under mu; the firewall stays as it is. The resolver watch is
// handed back, to be ended once mu is released (its callback takes mu).
std::shared_ptr<ResolvWatch> teardownLocked(Tunnel& t) {
    auto watch = std::move(t.st.resolvWatch);
    if (!t.st.running && !t.engine.Running()) return watch;

    restoreDNS(t.resolvConf, t.st.dns);
    // Restored once: a later stop must not write this backup over a newer file.
    t.st.dns = {};
    undoRoutes();
    t.engine.Stop();

    t.st.running = false;
    t.st.serverIP.clear();
    log::line("tunnel down");
    return watch;
}

// With no tunnel and Always require VPN on: the machine is held, letting out what the desktop
// program needs to connect (under mu).
void holdForLockdown(Tunnel& t) {
    if (auto err = applyPolicyLocked(t, lockdownPolicy(t.st.lockdown, t.coreUid), false))
        log::line("always require VPN: " + err->text);
    t.st.blocked = t.firewall.present();
}

// A start that failed: a machine that was protected before stays blocked; one that was not
// goes back to the way it was.
void afterFailedStart(Tunnel& t, bool protectedBefore) {
    if (t.st.lockdown.on) return holdForLockdown(t);
    if (protectedBefore) return;
    if (t.st.blocked) removePolicyLocked(t);
    t.st.blocked = false;
}

// Called by the resolver watch: the system rewrote the file while our text should be there.
// Its new bytes become the backup, and our text goes back.
void reimposeResolvConf(Tunnel& t) {
    std::lock_guard lock(t.st.mu);
    if (!t.st.running || t.st.dns.mode != "file") return;
    auto kept = keepSystemResolvConf(t.resolvConf, t.st.resolvers, t.st.dns);
    if (!kept) return;
    log::line("dns: " + t.resolvConf + " was rewritten; our resolvers are back");
    persist(t, recordOf(t.st));
}

// The tunnel is gone but its table holds the machine: split tunnelling's rules become those of
// a blocked machine.
void stillBlockedLocked(Tunnel& t) {
    if (!t.split || !t.st.blocked || !t.st.policyTunnelUp) return;
    if (auto err = applyPolicyLocked(t, t.st.policy, false)) log::line(err->text);
}

}  // namespace

Status applyPolicyLocked(Tunnel& t, FirewallPolicy p, bool tunnelUp) {
    p.split.reset();
    FirewallPolicy applied = p;
    if (t.split) applied.split = t.split->rules(tunnelUp);
    Status err = t.firewall.apply(applied);
    if (err && applied.split) {
        // The group's rules must never cost the machine its protection.
        log::line("split tunnelling: " + err->text + "; the table goes in without the group");
        applied.split.reset();
        err = t.firewall.apply(applied);
    }
    if (err) return err;
    t.st.policy = std::move(p);
    t.st.policyTunnelUp = tunnelUp;
    if (t.split) t.split->tableInPlace(applied.split.has_value());
    return std::nullopt;
}

void removePolicyLocked(Tunnel& t) {
    t.firewall.remove();
    if (t.split) t.split->tableInPlace(false);
}

void refreshFirewall(Tunnel& t) {
    std::lock_guard lock(t.st.mu);
    if (!t.st.blocked || t.st.closing) return;
    if (auto err = applyPolicyLocked(t, t.st.policy, t.st.policyTunnelUp)) log::line(err->text);
}

Status startTunnel(Tunnel& t, std::string_view config, std::string_view serverIP, uint32_t userUid,
                   const NetworkSettings& net) {
    // Checked before the old tunnel goes too: a helper on its way out changes nothing more.
    if (closing(t)) return makeError(std::string(kShuttingDown));
    auto settings = tunnelSettingsFrom(config, serverIP);
    if (!settings) return settings.error();

    bool protectedBefore = false;
    {
        std::shared_ptr<ResolvWatch> old;
        {
            std::lock_guard lock(t.st.mu);
            protectedBefore = t.st.running || t.st.blocked;
            old = teardownLocked(t);
        }
    }

    std::lock_guard lock(t.st.mu);
    if (t.st.closing) return makeError(std::string(kShuttingDown));
    // Another client's start won the race since our stop: the engine refuses a second one.
    if (t.st.running) return t.engine.Start(*settings);

    auto route = routeTo(serverIP);
    if (!route) {
        afterFailedStart(t, protectedBefore);
        return wrap("no route to server", route.error());
    }

    // The machine is held before anything of the tunnel exists, and stays held until a client
    // says "stop".
    FirewallPolicy policy{.serverIP = std::string(serverIP),
                          .serverPort = settings->serverPort,
                          .coreMark = kCoreMark,
                          .coreUid = t.coreUid,
                          .localPorts = localPortRange(),
                          .userUid = userUid,
                          .allowLan = net.shareLocalNetwork,
                          .resolvers = net.resolvers};
    if (auto err = applyPolicyLocked(t, policy, true)) {
        afterFailedStart(t, protectedBefore);
        return err;
    }
    t.st.blocked = true;

    Leftovers rec{std::string(serverIP), route->gateway, route->device, {}, false};
    persist(t, rec);

    if (auto err = t.engine.Start(*settings)) {
        forget(t);
        afterFailedStart(t, protectedBefore);
        return err;
    }

    for (const auto& argv : deviceCommands(t.coreUid)) {
        if (auto err = runChecked(argv)) {
            t.engine.Stop();  // also removes the device with its address
            undoRoutes();
            forget(t);
            afterFailedStart(t, protectedBefore);
            return err;
        }
    }
    addIPv6Routes(t.coreUid);

    bool backupOnDisk = false;
    t.st.resolvers = net.resolvers;
    t.st.dns = setDNS(t.resolvConf, net.resolvers, [&](const dnsState& dns) {
        rec.dns = dns;
        persist(t, rec);
        backupOnDisk = true;
    });
    if (!backupOnDisk || t.st.dns.mode != "file") {
        rec.dns = t.st.dns;
        persist(t, rec);
    }
    if (t.st.dns.mode == "file") {
        auto watch = ResolvWatch::start(t.resolvConf, [&t] { reimposeResolvConf(t); });
        if (watch)
            t.st.resolvWatch = std::move(*watch);
        else
            log::line("dns: " + watch.error().text);
    }

    t.st.running = true;
    t.st.serverIP = std::string(serverIP);
    t.st.since = std::chrono::system_clock::now();
    t.st.gateway = route->gateway;
    t.st.device = route->device;
    log::line("tunnel up: server " + t.st.serverIP + " via " + t.st.gateway + " dev " +
              t.st.device + ", dns " + t.st.dns.mode);
    return std::nullopt;
}

void stopTunnel(Tunnel& t) {
    std::shared_ptr<ResolvWatch> watch;
    std::lock_guard lock(t.st.mu);
    bool wasRunning = t.st.running;
    watch = teardownLocked(t);
    if (t.st.lockdown.on) {
        holdForLockdown(t);
        log::line("blocked: always require VPN is on");
    } else if (t.st.blocked) {
        removePolicyLocked(t);
        t.st.blocked = false;
        if (!wasRunning) log::line("unblocked");
    }
    forget(t);
}

void leaveTunnel(Tunnel& t) {
    std::shared_ptr<ResolvWatch> watch;
    std::lock_guard lock(t.st.mu);
    watch = teardownLocked(t);
    if (!t.st.blocked) {
        forget(t);
        return;
    }
    // With no tunnel, excluded programs may leave only as their users' switches allow.
    stillBlockedLocked(t);
    // A restart of the service or an upgrade must not send the user's traffic out in the clear:
    // the firewall table stays in the kernel, and the record tells the next helper that it is
    // ours on purpose even if someone flushes it meanwhile.
    persist(t, Leftovers{.serverIP = "", .gateway = "", .device = "", .dns = {}, .blocked = true});
    log::line("exiting: the machine stays blocked until a client starts or stops");
}

void dataPathLost(Tunnel& t, const std::string& why, const std::function<bool()>& stillCurrent) {
    std::shared_ptr<ResolvWatch> watch;
    std::lock_guard lock(t.st.mu);
    log::line(why);
    if (!t.st.running || !stillCurrent()) return;
    watch = teardownLocked(t);
    forget(t);
    stillBlockedLocked(t);
    log::line("data path lost: the machine stays blocked until a client starts or stops");
}

FirewallPolicy lockdownPolicy(const Lockdown& l, uint32_t coreUid) {
    return FirewallPolicy{.blocked = true,
                          .serverIP = {},
                          .serverPort = 0,
                          .coreMark = kCoreMark,
                          .coreUid = coreUid,
                          .localPorts = localPortRange(),
                          .userUid = l.userUid,
                          .allowLan = l.shareLocalNetwork,
                          .resolvers = {},
                          .userEndpoints = l.allowed};
}

Status setLockdown(Tunnel& t, const Lockdown& l) {
    std::lock_guard lock(t.st.mu);
    if (t.st.closing) return makeError(std::string(kShuttingDown));
    if (t.stateDir >= 0) {
        if (auto err = saveLockdown(t.stateDir, l)) return wrap("always require VPN", *err);
    }
    t.st.lockdown = l;
    if (t.st.running) return std::nullopt;  // the tunnel's own firewall holds until "stop"
    if (l.on) {
        holdForLockdown(t);
        if (!t.st.blocked) return makeError("always require VPN: the firewall did not take");
        log::line("blocked: always require VPN is on");
    } else if (t.st.blocked) {
        removePolicyLocked(t);
        t.st.blocked = false;
        forget(t);
        log::line("unblocked: always require VPN is off");
    }
    return std::nullopt;
}

void loadLockdownAtStart(Tunnel& t) {
    if (t.stateDir < 0) return;
    auto l = loadLockdown(t.stateDir);
    std::lock_guard lock(t.st.mu);
    if (!l) {
        // Someone wanted the machine held, or the file would not be there: hold it.
        log::line("always require VPN: " + l.error().text + "; machine blocked");
        t.st.lockdown =
            Lockdown{.on = true, .shareLocalNetwork = true, .userUid = 0, .allowed = {}};
    } else {
        t.st.lockdown = std::move(*l);
    }
    if (!t.st.lockdown.on || t.st.running) return;
    holdForLockdown(t);
    log::line("blocked: always require VPN is on");
}

bool isRunning(Tunnel& t) {
    std::lock_guard lock(t.st.mu);
    return t.st.running;
}

void reassertRoutes(Tunnel& t) {
    std::lock_guard lock(t.st.mu);
    ++t.st.netChanges;
    if (!t.st.running) return;
    // Only what a change took away is put back: re-adding what is there would itself be a
    // change, and the watch would call again.
    for (IpFamily family : {IpFamily::V4, IpFamily::V6}) {
        if (tunnelRoutesInPlace(family)) continue;
        log::line(std::string("network changed: tunnel routes") +
                  (family == IpFamily::V6 ? " (IPv6)" : "") + " put back");
        for (const auto& argv : policyRouteCommands(family, RouteChange::Add, t.coreUid))
            runProcess(argv, toolOptions(Output::Discard));
    }
}

}  // namespace tarvik::helper
