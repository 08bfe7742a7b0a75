// The tunnel for the whole machine: the engine plus address, routes, DNS and the firewall, and
// the one record of what the helper changed.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "helper/engine.h"
#include "helper/firewall.h"
#include "helper/lockdown.h"
#include "helper/network_settings.h"

namespace tarvik::helper {

inline constexpr std::string_view kDeviceAddress = "10.66.0.2/24";
static_assert(kDeviceAddress.substr(0, kDeviceAddress.find('/')) == kTunnelIP);
// The addresses refused as servers and resolvers are those of the device's network.
static_assert(kDeviceAddress.substr(0, kDeviceAddress.rfind('.')) ==
                  config::kTunnelNetwork.substr(0, config::kTunnelNetwork.rfind('.')) &&
              kDeviceAddress.substr(kDeviceAddress.find('/')) ==
                  config::kTunnelNetwork.substr(config::kTunnelNetwork.find('/')));
inline constexpr std::string_view kResolvConf = "/etc/resolv.conf";

// How DNS was changed for the running tunnel.
struct dnsState {
    std::string mode;    // "resolved", "file", or empty when DNS was left alone
    std::string backup;  // with "file": the newest bytes of /etc/resolv.conf that were not ours
    // With "file", when the path was a symlink: its target, put back as a link at the restore
    // (backup is then unused). The file it points to belongs to another program.
    std::string link{};
};

struct ResolvWatch;

namespace split {
class SplitTunnel;
}

struct tunnelState {
    // Guards every field below; taken before the engine lock and split tunnelling's
    // (SplitTunnel's), never after either.
    std::mutex mu;
    bool running = false;
    std::string serverIP;
    std::chrono::system_clock::time_point since{};
    std::string gateway;
    std::string device;
    dnsState dns;
    std::vector<config::Resolver> resolvers;  // the running tunnel's: our resolver file names them
    // The firewall holds the machine: from the first start until a client's "stop", through
    // failed starts and switches, and after a helper that died while it was in place.
    bool blocked = false;
    // Always require VPN: while on, the machine is held whenever no tunnel is up.
    Lockdown lockdown;
    std::shared_ptr<ResolvWatch> resolvWatch;  // file mode: puts our text back if rewritten
    bool closing = false;  // set once the process has begun to exit: no new tunnel may start
    // Changes of links, addresses or routes seen so far: a client that sees it move checks
    // its tunnel.
    int64_t netChanges = 0;
    // The policy the table was last applied with (without split tunnelling's rules, which are
    // asked for afresh each time), and whether a tunnel was up with it.
    FirewallPolicy policy{};
    bool policyTunnelUp = false;
};

// The firewall as the tunnel code drives it. tarvikd uses nftables; unit tests record calls
// instead, so that nothing they run can ever cut off the machine they run on.
struct FirewallOps {
    std::function<Status(const FirewallPolicy&)> apply;
    std::function<void()> remove;
    std::function<bool()> present;
};
// nftables, for tarvikd.
FirewallOps systemFirewall();
// Refuses every start: what a Tunnel has until its owner chooses.
FirewallOps noFirewall();

// Everything the tunnel code works on. One per process in tarvikd; tests build their own.
struct Tunnel {
    Engine& engine;
    // Root-only record of what a running tunnel changed, so that a helper killed outright can be
    // cleaned up after by the next start. Empty disables it.
    std::string recoveryFile;
    std::string resolvConf = std::string(kResolvConf);
    tunnelState st;
    FirewallOps firewall = noFirewall();
    // The uid the data path runs as: its sockets alone bypass the tunnel and reach the server.
    uint32_t coreUid = 0;
    // The directory recoveryFile is relative to: tarvikd's checked socket directory.
    int recoveryDir = AT_FDCWD;
    // The checked directory of the lockdown record; -1: the setting is not kept.
    int stateDir = -1;
    // Split tunnelling, when tarvikd runs it: its rules go into every table applied, and it
    // hears whether the table is in place. Not owned.
    split::SplitTunnel* split = nullptr;
};

// userUid: the uid of the client that asked (SO_PEERCRED); the core's listeners serve it, root
// and the data path only.
Status startTunnel(Tunnel& t, std::string_view config, std::string_view serverIP,
                   uint32_t userUid = 0, const NetworkSettings& net = {});
// A client's "stop": the tunnel and the firewall go, and the machine is open again.
void stopTunnel(Tunnel& t);
// The helper's own exit (a signal, or the end of its accept loop): the tunnel goes as on "stop"
// (routes, DNS, the device), but a machine that was blocked stays blocked, and the recovery
// record says so, so that the next helper keeps the block until a client starts or stops.
void leaveTunnel(Tunnel& t);
bool isRunning(Tunnel& t);

// Always require VPN. The record is written first (a failure changes nothing); then, with no
// tunnel up, the block follows at once: on holds the machine with the allowances, off opens it.
Status setLockdown(Tunnel& t, const Lockdown& l);
// At start-up, after recoverLeftovers: the kept setting is taken, and with it on the machine is
// held. A record that cannot be read holds the machine with no allowances.
void loadLockdownAtStart(Tunnel& t);
// The block of Always require VPN, for a machine with no tunnel.
FirewallPolicy lockdownPolicy(const Lockdown& l, uint32_t coreUid);

// Applies the table again as it stands, with split tunnelling's rules as they are now (a user's
// "while blocked" switch changed). Nothing happens while no table is ours.
void refreshFirewall(Tunnel& t);

// At start-up, before listening: undoes whatever the recovery file says a killed helper left,
// except the firewall, which keeps the machine blocked until a client decides.
void recoverLeftovers(Tunnel& t);

// After a change of links, addresses or routes: puts back the tunnel's routes and rules if the
// change took them away.
void reassertRoutes(Tunnel& t);

// The data path died under a running tunnel (why says how): routes, DNS and the device go, the
// firewall stays, and "status" says blocked until a client starts again or stops. Ignored when
// stillCurrent says a later tunnel has replaced the one that died.
void dataPathLost(Tunnel& t, const std::string& why, const std::function<bool()>& stillCurrent);

}  // namespace tarvik::helper
