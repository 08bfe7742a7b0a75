#include "helper/daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "common/log.h"
#include "helper/cli.h"
#include "helper/clients.h"
#include "helper/datapath/identity.h"
#include "helper/framing.h"
#include "helper/netwatch.h"
#include "helper/peer.h"
#include "helper/polkit.h"
#include "helper/protocol.h"
#include "helper/server.h"
#include "helper/socket_dir.h"
#include "helper/split/exec_watch.h"
#include "helper/split/split_tunnel.h"
#include "helper/tunnel.h"
#include "helper/unix_socket.h"

namespace tarvik::helper {
namespace {

// Ends the process without running destructors: other threads may still be inside the tunnel
// or the engine, and nothing they hold needs more than the kernel's cleanup.
[[noreturn]] void exitNow(int status) {
    std::fflush(stderr);
    ::_exit(status);
}

void waitForSignal(const SocketDir& place, Tunnel& tunnel, int listenFd, sigset_t set) {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    log::line("signal: stopping");
    {
        // From here on no client can bring a tunnel up behind our back.
        std::lock_guard lock(tunnel.st.mu);
        tunnel.st.closing = true;
    }
    // A restart or an upgrade is no "stop": a machine the user wanted protected stays blocked.
    leaveTunnel(tunnel);
    // The process ends right here, so the listener's owner never gets to close it again.
    ::close(listenFd);
    removeSocketFile(place);
    exitNow(0);
}

// What a helper holds before it touches the machine: its checked socket directory, the lock
// that makes it the only helper there, and the uid its data path runs as.
struct Claim {
    SocketDir place;
    UniqueFd lock;
    datapath::ChosenIdentity identity;
    UniqueFd state;  // --state's checked directory; none: the socket directory keeps the setting
};

Result<Claim> claimSocketDir(const cli::Options& opts) {
    // Everything tarvikd keeps beside its socket is reached through this checked directory.
    auto place = openSocketDir(opts.socket, DirRule{.pkexec = opts.pkexec, .self = ::geteuid()});
    if (!place) return place.error();
    // One helper per socket directory, for the life of the process: a second one would take the
    // socket over and its recovery would tear down the first one's live tunnel.
    auto lock = lockSocketDir(*place);
    if (!lock) return lock.error();
    // The uid the network-facing code runs as; the firewall and the routing know it by it.
    auto identity = datapath::chooseIdentity();
    if (!identity) return identity.error();
    UniqueFd state;
    if (!opts.stateDir.empty()) {
        auto dir = openStateDir(opts.stateDir, DirRule{.pkexec = opts.pkexec, .self = ::geteuid()});
        if (!dir) return dir.error();
        state = std::move(*dir);
    }
    return Claim{std::move(*place), std::move(*lock), std::move(*identity), std::move(state)};
}

Tunnel tunnelFor(Engine& engine, const Claim& claim) {
    return Tunnel{.engine = engine,
                  .recoveryFile = std::string(kRecordName),
                  .resolvConf = std::string(kResolvConf),
                  .st = {},
                  .firewall = systemFirewall(),
                  .coreUid = claim.identity.id.uid,
                  .recoveryDir = claim.place.fd.get(),
                  .stateDir = claim.state ? claim.state.get() : claim.place.fd.get()};
}

// tarvikd --boot-block: early in boot, before any network is up. Nothing else of tarvikd runs
// yet, so only the firewall is touched; a record that cannot be read holds the machine.
int bootBlock(const cli::Options& opts) {
    if (opts.stateDir.empty()) {
        log::line("--boot-block needs --state");
        return 2;
    }
    auto dir = openStateDir(opts.stateDir, DirRule{.pkexec = false, .self = ::geteuid()});
    if (!dir) {
        log::line(dir.error().text);
        return 1;
    }
    auto l = loadLockdown(dir->get());
    if (l && !l->on) return 0;
    if (!l) log::line("always require VPN: " + l.error().text + "; blocking");
    Lockdown held =
        l ? *l : Lockdown{.on = true, .shareLocalNetwork = true, .userUid = 0, .allowed = {}};
    // The data path's uid (an unused one when its user is not made yet): with no tunnel its
    // chain reaches nothing but loopback.
    auto identity = datapath::chooseIdentity();
    if (!identity) {
        log::line(identity.error().text);
        return 1;
    }
    if (auto err = applyFirewall(lockdownPolicy(held, identity->id.uid))) {
        log::line(err->text);
        return 1;
    }
    log::line("blocked from boot: always require VPN is on");
    return 0;
}

// tarvikd --unblock, for the package's removal once the service has stopped: what a killed
// helper left is put back as at start-up, then the firewall goes as on a client's "stop".
// Through our own libnftables, since the nft tool need not be installed.
int unblockMachine(Engine& engine, const cli::Options& opts) {
    auto claim = claimSocketDir(opts);
    if (!claim) {
        log::line(claim.error().text);
        return 1;
    }
    Tunnel tunnel = tunnelFor(engine, *claim);
    recoverLeftovers(tunnel);  // finds the table and the record: blocked
    stopTunnel(tunnel);
    return 0;
}

}  // namespace

int runDaemon(int argc, char** argv, Engine& engine, const DataPathWiring& wire) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const bool unblock = !args.empty() && args[0] == kUnblockFlag;
    const bool boot = !args.empty() && args[0] == kBootBlockFlag;
    if (unblock || boot) args.erase(args.begin());
    auto parsed = cli::parse(args, std::getenv("PKEXEC_UID"));
    if (const auto* exit = std::get_if<cli::Exit>(&parsed)) {
        std::fputs(exit->text.c_str(), stderr);
        std::fflush(stderr);
        return exit->code;
    }
    const cli::Options opts = std::get<cli::Options>(std::move(parsed));

    log::setClock(log::Clock::TimeOfDay);
    if (::geteuid() != 0) {
        log::line("tarvikd must run as root");
        return 1;
    }
    if (unblock) return unblockMachine(engine, opts);
    if (boot) return bootBlock(opts);
    // A client gone mid-reply must not kill the helper while it may still hold a tunnel.
    ::signal(SIGPIPE, SIG_IGN);

    PeerPolicy policy{.once = opts.once, .pkexecUid = std::nullopt};
    if (opts.once) policy.pkexecUid = parseUid(std::getenv("PKEXEC_UID"));

    auto claim = claimSocketDir(opts);
    if (!claim) {
        log::line(claim.error().text);
        return 1;
    }
    const SocketDir& place = claim->place;
    const datapath::ChosenIdentity& identity = claim->identity;
    Tunnel tunnel = tunnelFor(engine, *claim);
    if (wire) wire(tunnel, identity.id, opts);
    // Before recovery, so that every table applied from here on carries the group's rules.
    auto split = split::SplitTunnel::open(tunnel.stateDir, opts.splitGroup);
    tunnel.split = split.get();
    recoverLeftovers(tunnel);
    loadLockdownAtStart(tunnel);

    auto listener = listenInSocketDir(place);
    if (!listener) {
        log::line(listener.error().text);
        return 1;
    }
    log::line("tarvikd " + std::string(kHelperVersion) + " (xray " + engine.XrayVersion() +
              ") listening on " + opts.socket + "; data path as " + identity.how);

    Clients clients{.tunnel = tunnel,
                    .policy = policy,
                    .limits = ClientLimits(),
                    .clientGone = [&opts, &tunnel] {
                        if (opts.once && !isRunning(tunnel)) {
                            log::line("client gone, tunnel down: exiting (--once)");
                            exitNow(0);
                        }
                    }};
    const int listenFd = listener->get();

    // Blocked before any thread exists, so that every thread inherits the mask and only the
    // signal thread ever receives them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A terminal closed under a --once helper: an orderly stop, not a death that leaves routes
    // and the resolver file behind.
    sigaddset(&set, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Started after the mask, like every thread. The core's sockets follow the machine's own routes
    // by themselves; the watch only puts the tunnel's routes back when a change (a link going down
    // and up) took them away.
    auto netWatch = NetWatch::start([&tunnel] { reassertRoutes(tunnel); });
    if (!netWatch) log::line("network watch: " + netWatch.error().text);
    // Why the machine cannot split is in every split reply; without the group's match there is
    // nothing to place.
    if (split->matchable()) split::startExecWatch(*split);
    // What the lists name joins the group now if a table holds the machine already; a group
    // left full by a helper killed outright empties otherwise.
    bool held = false;
    {
        std::lock_guard lock(tunnel.st.mu);
        held = tunnel.st.blocked;
    }
    if (held)
        refreshFirewall(tunnel);
    else
        split->tableInPlace(false);
    try {
        std::thread([&place, &tunnel, listenFd, set] {
            waitForSignal(place, tunnel, listenFd, set);
        }).detach();
    } catch (const std::system_error& e) {
        log::line(std::string("signal thread: ") + e.what());
        return 1;
    }

    acceptClients(clients, listenFd);
    // The listener is gone (closed by the signal thread, or broken): an exit, never a "stop".
    leaveTunnel(tunnel);
    exitNow(0);
}

}  // namespace tarvik::helper
