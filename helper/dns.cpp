// DNS while the tunnel is up: systemd-resolved on the device when it answers, otherwise a
// rewritten resolver file whose previous bytes (or symlink) are kept for the restore.
#include <limits.h>
#include <stdio.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/fileio.h"
#include "helper/netsetup_internal.h"
#include "helper/resolv_watch.h"
#include "helper/tools.h"

namespace tarvik::helper {
namespace {

constexpr std::string_view kResolvConfHeader =
    "# Tarvik VPN: temporary resolvers while the tunnel is up; the original file is restored on "
    "disconnect.\n";
static_assert(kResolvConfHeader.size() == 103);

constexpr mode_t kResolvConfMode = 0644;
// Far beyond any real resolver file; anything bigger is not one.
constexpr size_t kMaxResolvConf = 1 << 20;

bool run(std::vector<std::string> argv) {
    return toolSucceeded(runProcess(argv, toolOptions(Output::Discard)));
}

std::string tun() {
    return std::string(kTunName);
}

// The addresses DNS goes to while up: the user's own, or the default public resolvers.
std::vector<std::string> serverAddresses(const std::vector<config::Resolver>& resolvers) {
    std::vector<std::string> out;
    for (const auto& r : resolvers) out.push_back(r.address);
    if (out.empty()) out.assign(std::begin(kResolvers), std::end(kResolvers));
    return out;
}

// Our resolver file: the header that tells it apart, then one line per server.
std::string tunnelResolvConf(const std::vector<config::Resolver>& resolvers) {
    std::string text(kResolvConfHeader);
    for (const auto& a : serverAddresses(resolvers)) text += "nameserver " + a + "\n";
    return text;
}

bool isOurResolvConf(std::string_view text) {
    return text.substr(0, kResolvConfHeader.size()) == kResolvConfHeader;
}

bool setResolved(const std::string& resolvConf, const std::vector<config::Resolver>& resolvers) {
    if (!resolvConfIsResolvedStub(resolvConf)) return false;
    if (!foundOnPath("resolvectl") || !run({"resolvectl", "status"})) return false;
    std::vector<std::string> servers{"resolvectl", "dns", tun()};
    for (auto& a : serverAddresses(resolvers)) servers.push_back(std::move(a));
    if (!run(servers)) return false;
    run({"resolvectl", "domain", tun(), "~."});
    run({"resolvectl", "default-route", tun(), "yes"});
    return true;
}

// The target of the symlink at path; nothing when path is not one.
std::optional<std::string> symlinkAt(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

// Puts a new entry at path by a rename, so that a symlink there is replaced, never written
// through: its target belongs to resolved or another manager (and is read-only to the unit).
Status replaceEntry(const std::string& path,
                    const std::function<Status(const std::string&)>& make) {
    const std::string tmp = path + ".tarvik";
    ::unlink(tmp.c_str());  // left by a helper killed halfway
    if (auto err = make(tmp)) {
        ::unlink(tmp.c_str());
        return err;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return sysError("rename " + path, err);
    }
    return std::nullopt;
}

Status replaceWithOurFile(const std::string& path, const std::string& text) {
    return replaceEntry(
        path, [&](const std::string& tmp) { return overwriteFile(tmp, text, kResolvConfMode); });
}

Status replaceWithLink(const std::string& path, const std::string& target) {
    return replaceEntry(path, [&](const std::string& tmp) -> Status {
        if (::symlink(target.c_str(), tmp.c_str()) != 0) return sysError("symlink " + tmp, errno);
        return std::nullopt;
    });
}

}  // namespace

dnsState setDNS(const std::string& resolvConf, const std::vector<config::Resolver>& resolvers,
                const BeforeOverwrite& beforeOverwrite) {
    if (setResolved(resolvConf, resolvers)) return dnsState{"resolved", {}};

    const std::string ours = tunnelResolvConf(resolvers);
    if (auto link = symlinkAt(resolvConf)) {
        dnsState dns{"file", {}, std::move(*link)};
        if (beforeOverwrite) beforeOverwrite(dns);
        if (replaceWithOurFile(resolvConf, ours)) return {};
        return dns;
    }
    auto old = readWholeFile(resolvConf, kMaxResolvConf);
    if (!old) return {};
    dnsState dns{"file", std::move(*old)};
    if (beforeOverwrite) beforeOverwrite(dns);
    if (overwriteFile(resolvConf, ours, kResolvConfMode)) {
        // The truncate may have happened before the write failed: put the old bytes back.
        overwriteFile(resolvConf, dns.backup, kResolvConfMode);
        return {};
    }
    return dns;
}

bool keepSystemResolvConf(const std::string& resolvConf,
                          const std::vector<config::Resolver>& resolvers, dnsState& dns) {
    const std::string ours = tunnelResolvConf(resolvers);
    if (auto link = symlinkAt(resolvConf)) {  // the system put a link back
        dns.link = std::move(*link);
        dns.backup.clear();
        replaceWithOurFile(resolvConf, ours);
        return true;
    }
    auto now = readWholeFile(resolvConf, kMaxResolvConf);
    if (now && *now == ours) return false;
    // A removed file is usually the first half of a replacement; the backup stays until the
    // new bytes arrive.
    if (now) {
        dns.backup = std::move(*now);
        dns.link.clear();
    }
    overwriteFile(resolvConf, ours, kResolvConfMode);
    return true;
}

void restoreDNS(const std::string& resolvConf, const dnsState& dns) {
    if (dns.mode == "file") {
        auto now = readWholeFile(resolvConf, kMaxResolvConf);
        if (now && !isOurResolvConf(*now)) return;  // the system's newer file stays
        if (!dns.link.empty())
            replaceWithLink(resolvConf, dns.link);
        else
            overwriteFile(resolvConf, dns.backup, kResolvConfMode);
    } else if (dns.mode == "resolved") {
        run({"resolvectl", "revert", tun()});
    }
}

}  // namespace tarvik::helper
