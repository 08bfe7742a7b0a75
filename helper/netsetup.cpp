// startTunnel / stopTunnel: the engine plus device address, routes and DNS, and the record of
// what was changed (in memory, and on disk for the helper that comes after a crash).
#include <string>
#include <vector>

#include "common/log.h"
#include "helper/netsetup_internal.h"
#include "helper/process.h"
#include "helper/recovery.h"
#include "helper/tunnel.h"

namespace tarvik::helper {
namespace {

constexpr std::string_view kShuttingDown = "helper is shutting down";

// A captured command; its failure reads "COMMAND LINE: OUTPUT".
Status runChecked(const std::vector<std::string>& argv) {
    auto res = runProcess(argv, Output::Capture);
    if (res.ok()) return std::nullopt;
    return makeError(joinArgs(argv) + ": " + trimSpace(res.output));
}

// The commands that make tarvik0 the way out, in order; any failure fails the start.
std::vector<std::vector<std::string>> deviceCommands(std::string_view serverIP,
                                                     const RouteInfo& route) {
    std::string tun(core::kTunName);
    return {
        {"ip", "addr", "add", std::string(kDeviceAddress), "dev", tun},
        {"ip", "link", "set", "dev", tun, "up", "mtu", std::to_string(core::kTunMTU)},
        hostRouteCommand("replace", serverIP, route.gateway, route.device),
        tunnelRouteCommand("", "replace", kIPv4Halves[0]),
        tunnelRouteCommand("", "replace", kIPv4Halves[1]),
    };
}

// The recovery record is a safety net: when it cannot be written the tunnel still works, only
// a crash would leave more behind.
void persist(const Tunnel& t, const Leftovers& rec) {
    if (t.recoveryFile.empty()) return;
    if (auto err = saveLeftovers(t.recoveryFile, rec)) log::line("recovery record: " + err->text);
}

void forget(const Tunnel& t) {
    if (!t.recoveryFile.empty()) removeLeftovers(t.recoveryFile);
}

bool closing(Tunnel& t) {
    std::lock_guard lock(t.st.mu);
    return t.st.closing;
}

}  // namespace

Status startTunnel(Tunnel& t, std::string_view config, std::string_view serverIP) {
    // Checked before the old tunnel goes too: a helper on its way out changes nothing more.
    if (closing(t)) return makeError(std::string(kShuttingDown));
    stopTunnel(t);

    std::lock_guard lock(t.st.mu);
    if (t.st.closing) return makeError(std::string(kShuttingDown));

    auto route = routeTo(serverIP);
    if (!route) return wrap("no route to server", route.error());

    // Another client's start may have won the race since our stop; its record must stay.
    bool ours = !t.st.running;
    Leftovers rec{std::string(serverIP), route->gateway, route->device, {}};
    if (ours) persist(t, rec);

    if (auto err = t.engine.Start(config)) {
        if (ours) forget(t);
        return err;
    }

    for (const auto& argv : deviceCommands(serverIP, *route)) {
        if (auto err = runChecked(argv)) {
            t.engine.Stop();  // also removes the device with its address
            undoRoutes(serverIP, route->gateway, route->device);
            forget(t);
            return err;
        }
    }
    addIPv6Routes();

    bool backupOnDisk = false;
    t.st.dns = setDNS(t.resolvConf, [&](const dnsState& dns) {
        rec.dns = dns;
        persist(t, rec);
        backupOnDisk = true;
    });
    if (!backupOnDisk || t.st.dns.mode != "file") {
        rec.dns = t.st.dns;
        persist(t, rec);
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
    std::lock_guard lock(t.st.mu);
    if (!t.st.running && !t.engine.Running()) return;

    restoreDNS(t.resolvConf, t.st.dns);
    // Restored once: a later stop must not write this backup over a newer file.
    t.st.dns = {};
    undoIPv6Routes();
    undoRoutes(t.st.serverIP, t.st.gateway, t.st.device);
    t.engine.Stop();

    t.st.running = false;
    t.st.serverIP.clear();
    forget(t);
    log::line("tunnel down");
}

bool isRunning(Tunnel& t) {
    std::lock_guard lock(t.st.mu);
    return t.st.running;
}

}  // namespace tarvik::helper
