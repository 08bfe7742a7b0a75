// DNS while the tunnel is up: systemd-resolved on the device when it answers, otherwise a
// rewritten resolver file whose previous bytes are kept for the restore.
#include <string>
#include <vector>

#include "helper/fileio.h"
#include "helper/netsetup_internal.h"
#include "helper/process.h"
#include "helper/resolv_watch.h"

namespace tarvik::helper {
namespace {

constexpr std::string_view kTunnelResolvConf =
    "# Tarvik VPN: temporary resolvers while the tunnel is up; the original file is restored on "
    "disconnect.\n"
    "nameserver 1.1.1.1\n"
    "nameserver 1.0.0.1\n";
static_assert(kTunnelResolvConf.size() == 141);

constexpr mode_t kResolvConfMode = 0644;
// Far beyond any real resolver file; anything bigger is not one.
constexpr size_t kMaxResolvConf = 1 << 20;

bool run(std::vector<std::string> argv) {
    return runProcess(argv, Output::Discard).ok();
}

std::string tun() {
    return std::string(core::kTunName);
}

bool setResolved(const std::string& resolvConf) {
    if (!resolvConfIsResolvedStub(resolvConf)) return false;
    if (!foundOnPath("resolvectl") || !run({"resolvectl", "status"})) return false;
    std::vector<std::string> servers{"resolvectl", "dns", tun()};
    for (auto r : kResolvers) servers.emplace_back(r);
    if (!run(servers)) return false;
    run({"resolvectl", "domain", tun(), "~."});
    run({"resolvectl", "default-route", tun(), "yes"});
    return true;
}

}  // namespace

dnsState setDNS(const std::string& resolvConf, const BeforeOverwrite& beforeOverwrite) {
    if (setResolved(resolvConf)) return dnsState{"resolved", {}};

    auto old = readWholeFile(resolvConf, kMaxResolvConf);
    if (!old) return {};
    dnsState dns{"file", std::move(*old)};
    if (beforeOverwrite) beforeOverwrite(dns);
    if (overwriteFile(resolvConf, kTunnelResolvConf, kResolvConfMode)) {
        // The truncate may have happened before the write failed: put the old bytes back.
        overwriteFile(resolvConf, dns.backup, kResolvConfMode);
        return {};
    }
    return dns;
}

bool keepSystemResolvConf(const std::string& resolvConf, dnsState& dns) {
    auto now = readWholeFile(resolvConf, kMaxResolvConf);
    if (now && *now == kTunnelResolvConf) return false;
    // A removed file is usually the first half of a replacement; the backup stays until the
    // new bytes arrive.
    if (now) dns.backup = std::move(*now);
    overwriteFile(resolvConf, kTunnelResolvConf, kResolvConfMode);
    return true;
}

void restoreDNS(const std::string& resolvConf, const dnsState& dns) {
    if (dns.mode == "file") {
        auto now = readWholeFile(resolvConf, kMaxResolvConf);
        if (now && *now != kTunnelResolvConf) return;  // the system's newer file stays
        overwriteFile(resolvConf, dns.backup, kResolvConfMode);
    } else if (dns.mode == "resolved") {
        run({"resolvectl", "revert", tun()});
    }
}

}  // namespace tarvik::helper
