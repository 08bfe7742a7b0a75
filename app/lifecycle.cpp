// Start-up, the boot sequence, the periodic loop and its one-second tick.
#include "app/app.h"

#include <time.h>

#include <algorithm>

#include "app/timer.h"

namespace tarvik::app {
namespace {

std::chrono::milliseconds clockNow(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::nanoseconds(ts.tv_nsec));
}

constexpr const char* kBlocked = "Traffic is stopped: the helper holds the network closed";
constexpr const char* kHelperLost = "Traffic is stopped: the helper went away while connected";

}  // namespace

void App::startup(Shell* shell) {
    attach(shell);
    {
        // After a suspend the tunnel's connections are likely dead: look at it at once.
        std::lock_guard lock(sleepMu_);
        if (!stopping_ && opts_.watchSleep)
            sleepWatch_ = std::make_unique<SleepWatch>([this] { post(conn::Check{}); });
    }
    tasks_.spawn([this] { boot(); });
}

void App::boot() {
    refreshHomeIP();
    (void)connectHelper();  // a failure already shows in HelperError

    bool adopted = false;
    if (auto status = helperCmd(helperproto::Command::Status, "", ""); status && !stopping_) {
        if (status->running) {
            adopted = true;
            auto since = parseRFC3339Millis(status->since);
            std::string selected;
            {
                std::lock_guard lock(mu_);
                lastDown_ = status->down;
                lastUp_ = status->up;
                selected = st_.Selected;
            }
            mutate([&](State& s) {
                if (since) s.SessionStart = *since;
            });
            post(conn::Adopt{selected});
            tasks_.spawn([this] {
                auto ip = api_.PublicIP(root_, opts_.tunnelHttpPort);
                if (ip) mutate([&](State& s) { s.ExitIP = *ip; });
            });
        } else if (status->blocked && !status->alwaysRequire) {
            // Held by Always require VPN, the machine is simply disconnected. Otherwise the
            // helper holds the block of a tunnel that was up when it went away, to the
            // location last connected to. As a service it came back by itself, and the tunnel
            // comes back once the locations are in (afterList).
            std::string selected;
            {
                std::lock_guard lock(mu_);
                selected = st_.Selected;
            }
            post(conn::Blocked{kBlocked, selected});
        }
        {
            std::lock_guard lock(mu_);
            netChanges_ = status->netChanges;
        }
        refreshSplit();
    }

    bool activated;
    {
        std::lock_guard lock(mu_);
        activated = st_.account.Activated;
    }
    if (activated && !stopping_) {
        tasks_.spawn([this] { refreshMe(); });
        tasks_.spawn([this, adopted] { bootServers(adopted); });
    }
    if (stopping_) return;
    tasks_.spawn([this] { loops(); }, /*longLived=*/true);
    tasks_.spawn([this] { checkUpdate(); });
}

void App::bootServers(bool adopted) {
    if (!refreshServers()) {
        // At login the network may not be up yet: ask again, less and less often, until the
        // list comes; on a task of its own, so that nothing waits for it.
        tasks_.spawn(
            [this, adopted] {
                auto wait = opts_.limits.listRetryFirst;
                for (;;) {
                    {
                        std::unique_lock lock(stopMu_);
                        stopCv_.wait_for(lock, wait, [&] { return stopping_.load(); });
                    }
                    if (stopping_) return;
                    if (refreshServers()) break;
                    wait = std::min(wait * 2, opts_.limits.listRetryMost);
                }
                afterList(adopted);
            },
            /*longLived=*/true);
        return;
    }
    afterList(adopted);
}

void App::afterList(bool adopted) {
    if (stopping_) return;
    RefreshPings();
    // A machine found blocked at start: only the installed service is rejoined by itself.
    if (serviceMode()) post(conn::Rejoin{});
    bool autoConnect;
    {
        std::lock_guard lock(mu_);
        autoConnect = st_.settings.AutoConnect && !adopted &&
                      st_.Connection == conn::Phase::Disconnected && !st_.Selected.empty();
    }
    if (autoConnect && !stopping_) connectChosen();
}

void App::loops() {
    auto start = PeriodicTimer::Clock::now();
    PeriodicTimer second(start, opts_.limits.tick);
    PeriodicTimer refresh(start, opts_.limits.serverRefresh);
    int64_t refreshes = 0;
    // Suspend stops the monotonic clock but not the boot clock: a gap between them is a wake-up.
    auto drift = clockNow(CLOCK_BOOTTIME) - clockNow(CLOCK_MONOTONIC);
    while (!stopping_) {
        auto due = std::min(second.due(), refresh.due());
        {
            std::unique_lock lock(stopMu_);
            stopCv_.wait_until(lock, due, [&] { return stopping_.load(); });
        }
        if (stopping_) return;
        auto nowDrift = clockNow(CLOCK_BOOTTIME) - clockNow(CLOCK_MONOTONIC);
        if (nowDrift - drift > opts_.limits.resumeGap) post(conn::Check{});
        drift = nowDrift;
        auto now = PeriodicTimer::Clock::now();
        if (second.ready(now)) {
            second.take(now);
            tick();
        } else if (refresh.ready(now)) {
            refresh.take(now);
            refreshServers();
            if (++refreshes % opts_.limits.pingsEveryRefreshes == 0) RefreshPings();
        }
    }
}

void App::tick() {
    {
        std::lock_guard lock(mu_);
        if (st_.Connection != conn::Phase::Connected) return;
    }
    // A helper lost while up keeps the machine blocked. Only the installed service comes back
    // by itself (a restart, an upgrade); then the tunnel is made again once it answers. A
    // pkexec helper is not started again behind the user's back: that would ask for a password.
    auto lost = [this] {
        post(conn::Blocked{kHelperLost, ""});
        if (serviceMode()) post(conn::Rejoin{});
    };
    bool connected;
    {
        std::lock_guard helper(helperMu_);
        connected = helperConn_.has_value();
    }
    if (!connected) {
        lost();
        return;
    }
    if (stopping_) return;
    auto status = helperCmd(helperproto::Command::Status, "", "");
    if (!status) {
        lost();
        return;
    }
    if (!status->running) {
        if (status->blocked) {
            post(conn::Blocked{kBlocked, ""});
        } else {
            post(conn::Gone{});
        }
        return;
    }
    int64_t dDown, dUp;
    bool changed;
    {
        std::lock_guard lock(mu_);
        dDown = std::max<int64_t>(0, status->down - lastDown_);
        dUp = std::max<int64_t>(0, status->up - lastUp_);
        lastDown_ = status->down;
        lastUp_ = status->up;
        int64_t seen = status->netChanges;
        changed = netChanges_ >= 0 && seen > netChanges_;
        netChanges_ = seen;
    }
    mutate([&](State& s) {
        s.DownMbps = static_cast<double>(dDown) * 8 / 1000000;
        s.UpMbps = static_cast<double>(dUp) * 8 / 1000000;
        s.SessionDown += dDown;
        s.SessionUp += dUp;
        s.History.erase(s.History.begin());
        s.History.push_back(s.DownMbps);
    });
    if (changed) post(conn::Check{});
    watchHealth(*status);
}

void App::watchHealth(const helperproto::helperResp& status) {
    bool probe;
    {
        std::lock_guard lock(mu_);
        probe =
            observeHealth(health_, status.up, status.down, HealthWatch::Clock::now(), opts_.limits);
    }
    if (probe) probeTunnel();
}

void App::probeTunnel() {
    if (stopping_ || probing_.exchange(true)) return;
    tasks_.spawn([this] {
        auto ip = api_.PublicIP(root_.withTimeout(opts_.limits.healthProbe), opts_.tunnelHttpPort);
        probing_ = false;
        if (!ip && !stopping_) post(conn::Dead{"No answer through the tunnel"});
    });
}

}  // namespace tarvik::app
