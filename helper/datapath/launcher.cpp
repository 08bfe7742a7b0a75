/*
 * Runs the parent's side of a data path: opens the device, takes a run number, spawns the process,
 * sends the start request and returns an object that tears it all down in order. A run becomes
 * current only after its start was answered with Ok, and stops being current before teardown, so
 * loss reports can be told apart by number. Setup and run numbers sit in one record under one
 * mutex.
 */
#include "helper/datapath/launcher.h"

#include <memory>
#include <mutex>

#include "common/log.h"
#include "helper/datapath/process.h"
#include "helper/engine.h"
#include "proxy/version.h"
#include "tunbridge/tun_device.h"

namespace tarvik::helper::datapath {
namespace {

// lastRun only grows, and a failed launch uses up its number: if run 3 fails, currentRun is
// unchanged and the next launch is run 4.
struct Shared {
    std::mutex mu;
    LauncherSetup setup;
    uint64_t lastRun = 0;
    uint64_t currentRun = 0;
};

Shared& shared() {
    static Shared s;
    return s;
}

class Running final : public RunningDataPath {
  public:
    Running(std::unique_ptr<tunbridge::Tun> tun, std::unique_ptr<DataPathProcess> process,
            uint64_t run)
        : tun_(std::move(tun)), process_(std::move(process)), run_(run) {}
    ~Running() override { stop(); }

    void stop() override {
        std::lock_guard lock(mu_);
        // A null process_ marks the stopped state: a second stop(), or the destructor after one,
        // does nothing.
        if (!process_) return;
        {
            std::lock_guard s(shared().mu);
            // Clears only its own number: if run 5 is already current when run 4 stops, 5 stays.
            if (shared().currentRun == run_) shared().currentRun = 0;
        }
        tun_.reset();  // our descriptor; the process closes its own with the stack
        // The result is ignored on purpose of teardown: a process that is dead or does not answer
        // is still released below.
        process_->request(Kind::StopStack);
        process_.reset();  // the last reference stops the process
    }

    // Asks the process first: a status read just after a transfer must include it.
    Traffic traffic() override {
        std::lock_guard lock(mu_);
        if (!process_) return {};
        // If this fails or times out, the totals from the last counters message are returned.
        process_->request(Kind::ReadCounters, {}, kCounterDeadline);
        return {process_->up().load(std::memory_order_relaxed),
                process_->down().load(std::memory_order_relaxed)};
    }

  private:
    std::mutex mu_;
    std::unique_ptr<tunbridge::Tun> tun_;
    std::unique_ptr<DataPathProcess> process_;
    uint64_t run_;
};

class Launcher final : public DataPathLauncher {
  public:
    Result<std::unique_ptr<RunningDataPath>> launch(
        const config::TunnelSettings& settings) override {
        auto tun = tunbridge::Tun::open(kTunName, kTunMTU, true);
        if (!tun) return wrap("tun device", tun.error());
        LauncherSetup setup;
        uint64_t run;
        {
            std::lock_guard lock(shared().mu);
            // Copied so that the spawn and the wait for the start reply run without the lock,
            // which currentRun() also takes.
            setup = shared().setup;
            // Taken before the spawn because the loss callback captures it.
            run = ++shared().lastRun;
        }
        auto spawned =
            DataPathProcess::spawn(setup.identity, SandboxPorts{.server = settings.serverPort},
                                   [onLoss = setup.onLoss, run](const std::string& why) {
                                       if (onLoss) onLoss(run, why);
                                   });
        if (!spawned) return wrap("xray start", spawned.error());
        StartRequest request{.settings = settings,
                             .deviceName = std::string(kTunName),
                             .mtu = static_cast<uint16_t>((*tun)->mtu()),
                             .offload = (*tun)->offload(),
                             .tcpHandoff = setup.tcpHandoff};
        // The error already carries its "xray start" or "netstack" prefix. Returning destroys the
        // process object first, which stops the process, then closes the device.
        if (auto err = (*spawned)->start(request, (*tun)->fd())) return *err;
        {
            std::lock_guard lock(shared().mu);
            shared().currentRun = run;
        }
        return std::unique_ptr<RunningDataPath>(
            std::make_unique<Running>(std::move(*tun), std::move(*spawned), run));
    }

    std::array<int, 3> coreVersion() const override {
        return {proxy::kVersionMajor, proxy::kVersionMinor, proxy::kVersionPatch};
    }
};

}  // namespace

void configureLauncher(LauncherSetup setup) {
    // Once, at tarvikd's start: a kernel that confines the data path less says so in the log.
    if (auto gaps = landlockGaps(); !gaps.empty()) log::line(gaps);
    // Applies to later launches; a running process keeps the loss handler it was spawned with.
    std::lock_guard lock(shared().mu);
    shared().setup = std::move(setup);
}

DataPathLauncher& processLauncher() {
    static Launcher launcher;
    return launcher;
}

uint64_t currentRun() {
    std::lock_guard lock(shared().mu);
    return shared().currentRun;
}

}  // namespace tarvik::helper::datapath
